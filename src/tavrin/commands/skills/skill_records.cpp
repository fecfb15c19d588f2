// The skills command's reading side: the repository's skills cache, the one public record of a
// skill row, and the list and detail views a person or an agent reads.

#include <optional>
#include <string>
#include <utility>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/skills/skills_cmd.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::skills_cmd {

namespace {

// The tie between a skill's slug and its contextType: the cache reader puts it before a file's
// stem, public_skill strips it and puts it back, and find_skill_by_slug puts it before the slug it
// looks for. A file review.md thus becomes "skill:review" and is found as "review", so these
// places must agree on one spelling.
constexpr std::string_view SKILL_PREFIX = "skill:";

// The earlier cache form: a JSON list of skill rows. Anything but a list is no cache at all,
// and an element that is no mapping is no skill.
std::optional<List> read_skills_json(const fs::path& file) {
    auto raw = repository_files::RepositoryFiles(paths::repository_root_of(file))
                   .read(file, bounded_file::CACHE_MAX_BYTES);
    // Both the outer result and the value inside it must be there before the text is parsed;
    // either one absent counts as no cache.
    if (!raw || !*raw) return std::nullopt;
    std::optional<Value> document;
    try {
        document = json::parse(**raw);
    } catch (const std::exception& error) {
        // A text that does not parse is reported and then treated as no cache, so a broken file
        // does not end the command.
        best_effort::report("Reading the earlier skills cache " + file.string(), error,
                            {.audible = false});
        return std::nullopt;
    }
    if (!document->is_list()) return std::nullopt;
    List rows;
    // The rows are moved out of the local document. A list without a single mapping still gives an
    // empty list, not none.
    for (Value& row : document->as_list())
        if (row.is_map()) rows.push_back(std::move(row));
    return rows;
}

// A row's value when it is set (not missing, null, false, zero or empty), else none.
const Value* set_value(const Map& row, std::string_view key) {
    const Value* value = row.find(key);
    // The pointer leads into the row, so it is valid only while that row lives unchanged.
    return value != nullptr && value->truthy() ? value : nullptr;
}

std::string text_or(const Map& row, std::string_view key, std::string_view fallback) {
    const Value* value = set_value(row, key);
    return value ? str(*value) : std::string(fallback);
}

const Map& metadata_of(const Map& record) {
    // The shared empty map lets this return a reference even when the metadata is missing or no
    // mapping, so callers can look up keys without a check of their own.
    static const Map none;
    const Value* metadata = set_value(record, "metadata");
    return metadata && metadata->is_map() ? metadata->as_map() : none;
}

// A record's display name: the metadata's `name` whenever that key is there, else its
// contextType, else `fallback`.
std::string display_name(const Map& record, std::string_view fallback) {
    if (const Value* name = metadata_of(record).find("name")) return str(*name);
    if (const Value* context_type = record.find("contextType")) return str(*context_type);
    return std::string(fallback);
}

// Personas as one text: a list's elements joined with ", ", any other value as its text (a
// single persona written as a word stays that word).
std::string personas_text(const Value& personas) {
    if (!personas.is_list()) return str(personas);
    std::string joined;
    for (const Value& persona : personas.as_list()) {
        // The test is on the text so far, not on the position: "dev", "ops" gives "dev, ops",
        // while an empty first persona leaves no leading comma.
        if (!joined.empty()) joined += ", ";
        joined += str(persona);
    }
    return joined;
}

// The provenance a view shows: the record's `source`, else the metadata's `scope`.
Value provenance_of(const Map& record) {
    // An empty or null source counts as unset here, so the metadata's scope still gets its turn.
    if (const Value* source = set_value(record, "source")) return *source;
    if (const Value* scope = set_value(metadata_of(record), "scope")) return *scope;
    return Value();
}

std::string list_line(const Map& record) {
    const Map& metadata = metadata_of(record);
    // The line is printed with markup on, so stored text is escaped piece by piece; otherwise
    // brackets in a name could be read as style tags.
    std::string line = "  [bold]" + output::escape(display_name(record, "?")) + "[/bold]";
    if (const Value* category = set_value(metadata, "category"))
        line += " [dim](" + output::escape(str(*category)) + ")[/dim]";
    line += source_badge(provenance_of(record));
    if (const Value* personas = set_value(metadata, "personas"))
        line += " [dim]\u2192 " + output::escape(personas_text(*personas)) + "[/dim]";
    const Value* enabled = record.find("enabled");
    // The backslash keeps "[disabled]" as visible text instead of a tag. A row without the key
    // gets no mark.
    if (enabled != nullptr && !enabled->truthy()) line += " [dim]\\[disabled][/dim]";
    return line;
}

}  // namespace

std::optional<List> read_skills_from_cache(const fs::path& cache_dir) {
    List rows;
    const bool has_directory = cached_views::for_each_markdown_file(
        cache_dir / "skills", [&rows](const std::string& stem, std::string text) {
            auto [metadata, body] = guidance::parse_frontmatter(text);
            // The scope points into the metadata, so it is copied before the metadata is moved
            // into the row below.
            const Value* scope = metadata.find("scope");
            Value source = scope ? *scope : Value();
            rows.push_back(Map{{"contextType", std::string(SKILL_PREFIX) + stem},
                               {"content", std::move(body)},
                               {"metadata", std::move(metadata)},
                               {"enabled", true},
                               {"source", std::move(source)}});
        });
    // An existing directory settles the answer even when it yields no rows: the result is then
    // none, and skills.json is read only when there is no directory.
    if (has_directory) return rows.empty() ? std::nullopt : std::optional<List>(std::move(rows));
    return read_skills_json(cache_dir / "skills.json");
}

// Builds the record from a row that may lack most fields. With default scope "project", a row
// holding only contextType "skill:review" gets slug "review", id "project:skill:review", status
// "active" and no source.
json_contract::Model public_skill(const Map& raw, std::string_view default_scope,
                                  const Value& default_scope_id) {
    const std::string context_type = text_or(raw, "contextType", "");
    std::string slug = text_or(raw, "slug", "");
    // The row's own slug wins; a contextType without the prefix serves whole as the slug.
    if (slug.empty())
        slug = context_type.starts_with(SKILL_PREFIX) ? context_type.substr(SKILL_PREFIX.size())
                                                      : context_type;
    const Value* named_scope = set_value(raw, "owningScope");
    if (named_scope == nullptr) named_scope = set_value(raw, "source");
    const std::string owning_scope = named_scope ? str(*named_scope) : std::string(default_scope);
    Value scope_id;
    // A stored scopeId is kept even when null. The default id is given only to a skill of the
    // default scope, so one from another scope does not carry an id that is not its own.
    if (const Value* stored = raw.find("scopeId"))
        scope_id = *stored;
    else if (owning_scope == default_scope)
        scope_id = default_scope_id;
    const Value* enabled_value = raw.find("enabled");
    // Only a boolean false disables; a missing, null or numeric value leaves the skill enabled.
    const bool enabled = !(enabled_value && enabled_value->is_bool() && !enabled_value->as_bool());

    Map record{{"id", text_or(raw, "id", owning_scope + ":skill:" + slug)},
               {"owningScope", owning_scope},
               {"scopeId", scope_id},
               {"status", text_or(raw, "status", enabled ? "active" : "disabled")},
               {"metadata", metadata_of(raw)},
               {"slug", slug},
               {"content", text_or(raw, "content", "")},
               {"enabled", enabled},
               {"contextType", std::string(SKILL_PREFIX) + slug}};
    // Set only when the row itself named a scope, so a scope filled in by default is not shown as
    // a stated source. owningScope wins over a differing source.
    if (named_scope != nullptr) record.set("source", owning_scope);
    return json_contract::build(json_contract::ModelId::SkillItem, record);
}

std::string source_label(const Value& source) {
    if (!source.truthy()) return "unknown";
    const std::string scope = str(source);
    if (scope == "platform") return "tavrin";
    if (scope == "project") return "custom";
    return scope;
}

// Only these four scopes get a badge: "platform" shows as "(tavrin)", "project" as "(custom)", the
// other two under their own names. Any other value adds nothing to the line.
std::string source_badge(const Value& source) {
    if (!source.is_string()) return "";
    const std::string& scope = source.as_string();
    if (scope == "platform" || scope == "system" || scope == "project" || scope == "personal")
        return " [dim](" + source_label(source) + ")[/dim]";
    return "";
}

// Each element must be a mapping, as both cache readers ensure; unlike find_skill_by_slug, this
// does not skip others.
void display_skills_list(const List& skills) {
    std::string body;
    for (const Value& skill : skills) {
        if (!body.empty()) body += '\n';
        body += list_line(skill.as_map());
    }
    output::section_display("Skills", body, {.is_markdown = false, .markup = true});
}

void display_skill_detail(const Map& skill) {
    const Map& metadata = metadata_of(skill);
    std::string lead = "[bold]" + output::escape(display_name(skill, "Unknown")) + "[/bold]";
    const Value source = provenance_of(skill);
    // The lead is markup, so its values are escaped; the content goes separately as Markdown,
    // unescaped.
    if (source.truthy()) lead += "\n  [dim]source:[/dim] " + output::escape(source_label(source));
    if (const Value* category = set_value(metadata, "category"))
        lead += "\n  [dim]category:[/dim] " + output::escape(str(*category));
    if (const Value* personas = set_value(metadata, "personas"))
        lead += "\n  [dim]personas:[/dim] " + output::escape(personas_text(*personas));
    const Value* enabled = skill.find("enabled");
    if (enabled != nullptr && !enabled->is_null())
        lead +=
            std::string("\n  [dim]status:[/dim] ") + (enabled->truthy() ? "enabled" : "disabled");
    lead += '\n';  // the empty line between the header and the content
    const std::string content = text_or(skill, "content", "");
    output::section_display("Skill", content, {.is_markdown = true, .lead = lead});
}

// Both tests run on one row before the next, so an earlier row matching by its metadata slug wins
// over a later one matching by contextType. The result is a copy, independent of the list.
std::optional<Map> find_skill_by_slug(const List& skills, std::string_view slug) {
    const std::string context_type = std::string(SKILL_PREFIX) + std::string(slug);
    for (const Value& skill : skills) {
        if (!skill.is_map()) continue;
        const Map& row = skill.as_map();
        if (text_or(row, "contextType", "") == context_type) return row;
        const Value* metadata_slug = metadata_of(row).find("slug");
        if (metadata_slug != nullptr && *metadata_slug == Value(slug)) return row;
    }
    return std::nullopt;
}

}  // namespace tavrin::skills_cmd
