#include "tavrin/guidance/skill_file.hpp"

#include <vector>

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::guidance {
namespace {

constexpr std::string_view FENCE = "---";
constexpr std::size_t CONTENT_HASH_DIGITS = 12;

// One line per value, never folded: agents' own front matter readers are often line based.
const yaml::DumpOptions& front_matter_yaml() {
    static const yaml::DumpOptions options{
        .sort_keys = false, .allow_unicode = true, .width = 1 << 20};
    return options;
}

const Value* present(const Map& map, std::string_view key) { return map.find(key); }

std::string content_of(const SkillRecord& skill) {
    const Value* content = skill.get("content");
    if (content == nullptr) return "";
    if (!content->is_string())
        throw MalformedSkillRecord("skill record field 'content' is not a string but " +
                                   std::string(content->type_name()));
    return content->as_string();
}

const Map& metadata_of(const SkillRecord& skill) {
    static const Map empty;
    const Value* metadata = skill.get("metadata");
    if (metadata == nullptr) return empty;
    if (!metadata->is_map())
        throw MalformedSkillRecord("skill record field 'metadata' is not a mapping but " +
                                   std::string(metadata->type_name()));
    return metadata->as_map();
}

// The text a value shows inside a sentence: text as it is, null as nothing, else its quoted
// form (a number as its digits).
std::string plain_text(const Value& value) {
    if (value.is_string()) return value.as_string();
    if (value.is_null()) return "";
    return repr(value);
}

// `source` when it is non-empty, else `scope` (possibly absent).
Value provenance_of(const SkillRecord& skill) {
    const Value& source = skill["source"];
    if (source.truthy()) return source;
    return skill["scope"];
}

// How an entry's value is written: through the YAML writer, as a double-quoted scalar (the
// formats show descriptions between double quotes), or bare (a hex digest, as hashes are shown).
enum class Form { yaml, double_quoted, bare };

struct FrontMatterEntry {
    std::string key;
    Value value;
    Form form = Form::yaml;
};

// A bare digest of decimal digits alone reads back as an integer; its digits are the text.
bool reads_as_text(const Value& read, const std::string& text) {
    if (read.is_string()) return read.as_string() == text;
    return read.is_int() && std::to_string(read.as_int()) == text;
}

bool survives_reading(const std::string& text, const std::vector<FrontMatterEntry>& entries) {
    const std::optional<Value> read = yaml::try_load(text);
    if (!read || !read->is_map() || read->as_map().size() != entries.size()) return false;
    auto found = read->as_map().begin();
    for (const auto& entry : entries) {
        const bool same = entry.form == Form::bare
                              ? reads_as_text(found->second, entry.value.as_string())
                              : found->second == entry.value;
        if (found->first != entry.key || !same) return false;
        ++found;
    }
    return true;
}

// Lays the entries out one per line. A double-quoted value is written as a JSON string, which
// is a YAML double-quoted scalar; a bare one as it is; every other value goes through the YAML
// writer. The text is read back, and should any value not survive the trip (a character YAML
// does not allow raw, a digest YAML reads as an octal number) the whole front matter is written
// by the YAML writer instead, so a value can never change the keys a reader sees.
std::string render_front_matter(const std::vector<FrontMatterEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        if (entry.form == Form::double_quoted)
            text +=
                entry.key + ": " +
                json::dump(entry.value, {.layout = json::Layout::compact, .ensure_ascii = false}) +
                "\n";
        else if (entry.form == Form::bare)
            text += entry.key + ": " + entry.value.as_string() + "\n";
        else
            text += yaml::dump(Map{{entry.key, entry.value}}, front_matter_yaml());
    }
    if (survives_reading(text, entries)) return text;
    Map whole;
    for (const auto& entry : entries) whole.set(entry.key, entry.value);
    return yaml::dump(whole, front_matter_yaml());
}

std::string assemble(std::string_view front_matter, std::string_view body) {
    std::string file(FENCE);
    file += "\n";
    file += text::strip(front_matter);
    file += "\n";
    file += FENCE;
    file += "\n\n";
    file += text::strip(body);
    file += "\n";
    return file;
}

std::string build_cache_file(const SkillRecord& skill, const std::string& content) {
    const Value provenance = provenance_of(skill);
    const std::string hash = detail::skill_content_hash(content);
    if (content.starts_with(FENCE)) {
        auto [front_matter, body] = parse_frontmatter(content);
        if (provenance.truthy()) front_matter.set("scope", provenance);
        front_matter.set("content_hash", hash);
        return assemble(yaml::dump(front_matter, front_matter_yaml()), body);
    }
    const Map& metadata = metadata_of(skill);
    const std::string slug = extract_slug(skill);
    const Value* name = present(metadata, "name");
    const Value* description = present(metadata, "description");
    std::vector<FrontMatterEntry> entries{
        {"name", name ? *name : Value(slug)},
        {"description", plain_text(description ? *description : Value("")), Form::double_quoted},
        {"source", "tavrin"},
    };
    if (provenance.truthy()) entries.push_back({"scope", provenance});
    entries.push_back({"content_hash", hash, Form::bare});
    return assemble(render_front_matter(entries), content);
}

// The first of `key` in the content's front matter, then in the metadata.
const Value* first_present(const Map& front_matter, const Map& metadata, std::string_view key) {
    if (const Value* value = present(front_matter, key)) return value;
    return present(metadata, key);
}

std::string native_description(const Value& name, const Value& description) {
    return "tavrin skill \u2014 " + plain_text(name) + ". " + plain_text(description);
}

std::string build_native_file(const SkillRecord& skill, const std::string& content,
                              std::string_view fmt) {
    const auto [front_matter, body] = parse_frontmatter(content);
    const Map& metadata = metadata_of(skill);
    const std::string slug = extract_slug(skill);
    const Value* found_name = first_present(front_matter, metadata, "name");
    const Value* found_description = first_present(front_matter, metadata, "description");
    const Value name = found_name ? *found_name : Value(slug);
    const Value description = found_description ? *found_description : Value("");
    std::vector<FrontMatterEntry> entries;
    if (fmt == "cursor_mdc") {
        entries = {{"description", native_description(name, description), Form::double_quoted},
                   {"alwaysApply", false}};
    } else if (fmt == "windsurf") {
        entries = {{"trigger", "model_decision"},
                   {"description", native_description(name, description), Form::double_quoted}};
    } else {
        entries = {{"name", name}, {"description", plain_text(description), Form::double_quoted}};
    }
    return assemble(render_front_matter(entries), body);
}

}  // namespace

std::pair<Map, std::string> parse_frontmatter(std::string_view content) {
    const auto unusable = [&] { return std::pair{Map{}, std::string(content)}; };
    const std::optional<text::FrontMatterSplit> split = text::split_front_matter(content);
    if (!split) return unusable();
    const std::optional<Value> parsed = yaml::try_load(split->front_matter);
    if (!parsed) return unusable();
    if (!parsed->truthy()) return {Map{}, std::string(text::strip(split->rest))};
    if (!parsed->is_map()) return unusable();
    return {parsed->as_map(), std::string(text::strip(split->rest))};
}

std::string detail::skill_content_hash(std::string_view content) {
    return sha256_hex(content).substr(0, CONTENT_HASH_DIGITS);
}

std::string build_skill_file(const SkillRecord& skill, std::string_view fmt) {
    const std::string content = content_of(skill);
    if (fmt == "skill_md") return build_cache_file(skill, content);
    return build_native_file(skill, content, fmt);
}

}  // namespace tavrin::guidance
