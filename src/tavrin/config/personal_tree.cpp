#include "tavrin/config/personal_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "tavrin/config/memory_keys.hpp"
#include "tavrin/config/personal_home.hpp"
#include "tavrin/config/slug_text.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::personal_tree {
namespace {

constexpr std::size_t MAX_KEY_LENGTH = 40;

// A UTF-8 text file; bytes that are not UTF-8 are an error like an unreadable file.
Expected<std::string, std::error_code> read_text(const fs::path& path) {
    auto raw = bounded_file::read(path, FILE_MAX_BYTES);
    if (!raw) return Unexpected(raw.error().code);
    if (!text::is_valid_utf8(*raw))
        return Unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return text::normalize_newlines(*raw);
}

// The YAML value of a text a user may have edited by hand; none when it does not load. Any
// failure of the loader counts, because these readers never fail because of the YAML text.
std::optional<Value> load_yaml_leniently(std::string_view text) {
    try {
        return yaml::load(text);
    } catch (const std::exception& error) {
        best_effort::report("Loading a personal YAML file", error, {.audible = false});
        return std::nullopt;
    }
}

using file_status::entry_exists;

// Why a change of `store` is refused when `hold` did not get its lock.
std::string lock_refusal(const fs::path& store, const sidecar_lock::SidecarLock& hold,
                         LockWait lock_wait) {
    if (!hold.sidecar_usable())
        return "could not lock " + store.string() + ": its lock file " +
               sidecar_lock::sidecar_path(store).string() +
               " cannot be created or is not a regular file — nothing was saved";
    return fmt::format(
        "could not lock {} within {:g} seconds: another process is writing it — nothing was "
        "saved; try again",
        store.string(), lock_wait.count());
}

// Runs `change` inside one hold of the lock of `store` (a file or a folder of the tree). Unlike
// the hook-time files, whose writers go on unlocked rather than lose a record, a change here
// tests what the store holds and then writes: unlocked it could drop another process's change
// that it reported saved. So a change that cannot get the lock is refused with
// PersonalContextError before it reads anything. Keep `change` to that test and its write: every
// other writer of the store waits for it.
//
// A folder of the tree that cannot be made (a file stands in its place) fails the change with
// the error the write itself would raise, not as a lock that could not be had.
template <class Change>
decltype(auto) holding_lock_of(const fs::path& store, LockWait lock_wait, Change&& change) {
    std::error_code error;
    fs::create_directories(store.parent_path(), error);
    if (error) throw fs::filesystem_error("cannot write", store, error);
    const sidecar_lock::SidecarLock hold(store, lock_wait);
    if (!hold.acquired()) throw PersonalContextError(lock_refusal(store, hold, lock_wait));
    return change();
}

bool matches_key_pattern(std::string_view text, bool allow_underscore) {
    if (text.empty() || text.size() > MAX_KEY_LENGTH) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               (allow_underscore && c == '_');
    });
}

std::string quoted_form(std::string_view text) { return repr(Value(std::string(text))); }

std::string comma_list(const std::vector<std::string_view>& items) {
    std::string joined;
    for (std::string_view item : items) joined += (joined.empty() ? "" : ", ") + std::string(item);
    return joined;
}

// The value of `key` in `map` when the key is present (a null included), else `fallback`.
Value present_or(const Value& map, std::string_view key, Value fallback) {
    const Value* found = map.get(key);
    return found ? *found : std::move(fallback);
}

// Entries of `directory` whose names end in ".md", files and directories alike, sorted by name.
std::vector<fs::path> markdown_entries(const fs::path& directory) {
    std::vector<fs::path> entries;
    if (!file_status::directory_at(directory)) return entries;
    std::error_code error;
    for (fs::directory_iterator it(directory, error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (it->path().filename().native().ends_with(".md")) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string stem_of_markdown(const fs::path& path) {
    const std::string name = path.filename().native();
    return name.substr(0, name.size() - 3);
}

// ---- Rules helpers ----

std::optional<std::string_view> section_of(std::string_view rule_type) {
    for (auto [type, section] : RULE_TYPE_TO_SECTION)
        if (type == rule_type) return section;
    return std::nullopt;
}

std::string rule_type_of(const std::string& section) {
    for (auto [name, type] : SECTION_TO_RULE_TYPE)
        if (name == section) return std::string(type);
    return section;
}

std::string known_rule_types() {
    std::vector<std::string_view> types;
    for (auto [type, section] : RULE_TYPE_TO_SECTION) types.push_back(type);
    return comma_list(types);
}

// rules.yaml for a step that must not go on without every rule (`step`: "adding rules",
// "importing them"). Strict where reading is lenient: content that an addition's rewrite would
// lose, or an import would never send, stops the step. Missing or empty is no rules.
Map rules_document_for(const fs::path& path, std::string_view step) {
    if (!fs::exists(path)) return {};
    auto text = read_text(path);
    if (!text) throw fs::filesystem_error("cannot read", path, text.error());
    Value parsed;
    try {
        parsed = yaml::load(*text);
    } catch (const yaml::ParseError& error) {
        throw PersonalContextError("personal rules.yaml is not valid YAML — fix it before " +
                                   std::string(step) + ": " + error.what());
    }
    if (!parsed.truthy()) return {};
    if (!parsed.is_map())
        throw PersonalContextError(
            "personal rules.yaml does not hold a mapping of rule sections — fix it before " +
            std::string(step));
    return parsed.as_map();
}

Map flat_rule(const std::string& slug, const std::string& rule_type, const Value& entry) {
    const Value* applies_at = entry.get("applies_at");
    return Map{{"slug", slug},
               {"ruleType", rule_type},
               {"name", present_or(entry, "title", slug)},
               {"description", present_or(entry, "description", "")},
               {"status", present_or(entry, "status", "active")},
               {"rationale", present_or(entry, "rationale", nullptr)},
               {"source", "personal"},
               {"commandPattern", present_or(entry, "command_pattern", nullptr)},
               {"enforcement", present_or(entry, "enforcement", nullptr)},
               {"appliesAt", applies_at && applies_at->truthy() ? *applies_at : Value(List{})}};
}

// One map per rule of a rules document, sections and entries in file order.
List flat_rules(const Map& document) {
    List rules;
    for (const auto& [section, entries] : document) {
        if (!entries.is_map()) continue;
        const std::string rule_type = rule_type_of(section);
        // An entry that is not a mapping flattens with the defaults of every field.
        for (const auto& [slug, entry] : entries.as_map())
            rules.push_back(flat_rule(slug, rule_type, entry));
    }
    return rules;
}

Map rule_entry(const PersonalRule& rule) {
    Map entry{{"title", rule.name},
              {"description", rule.description},
              {"status", rule.status},
              {"updated_at", now_iso()}};
    if (text::given(rule.rationale)) entry.set("rationale", *rule.rationale);
    if (text::given(rule.command_pattern)) entry.set("command_pattern", *rule.command_pattern);
    if (text::given(rule.enforcement)) entry.set("enforcement", *rule.enforcement);
    if (rule.applies_at && !rule.applies_at->empty())
        entry.set("applies_at", List(rule.applies_at->begin(), rule.applies_at->end()));
    return entry;
}

}  // namespace

// ---- Layout ----

fs::path user_dir() { return personal_home::resolve_user_dir(); }
fs::path rules_file() { return user_dir() / "rules.yaml"; }
fs::path memory_dir() { return user_dir() / "memory"; }
fs::path skills_dir() { return user_dir() / "skills"; }
fs::path docs_dir() { return user_dir() / "docs"; }
fs::path meta_file() { return user_dir() / ".meta.yaml"; }

// ---- Keys and slugs ----

bool is_memory_key(std::string_view key) { return matches_key_pattern(key, true); }
bool is_skill_slug(std::string_view slug) { return matches_key_pattern(slug, false); }

std::string validate_memory_key(std::string_view key) {
    if (!is_memory_key(key))
        throw PersonalContextError("invalid memory key " + quoted_form(key) +
                                   ": use lowercase letters, digits, hyphen or underscore "
                                   "(1-40 chars)");
    return std::string(key);
}

std::string validate_skill_slug(std::string_view slug) {
    if (!is_skill_slug(slug))
        throw PersonalContextError("invalid skill slug " + quoted_form(slug) +
                                   ": use lowercase letters, digits or hyphen (1-40 chars)");
    return std::string(slug);
}

std::string validate_doc_slug(std::string_view slug) {
    if (!is_skill_slug(slug))
        throw PersonalContextError("invalid doc slug " + quoted_form(slug) +
                                   ": use lowercase letters, digits or hyphen (1-40 chars)");
    return std::string(slug);
}

std::string slugify_skill_name(std::string_view name) {
    return slug_text::slugify(name,
                              {.trim = "-", .fallback = "skill", .max_length = MAX_KEY_LENGTH});
}

std::string slugify_rule_name(std::string_view name) {
    return slug_text::slugify(name, {.trim = "-", .fallback = "rule"});
}

// ---- Files, times and metadata ----

// Refuses, before anything is written, a text that read_text would not give back: what a write
// reports saved must be what the readers list.
void atomic_write(const fs::path& path, std::string_view text) {
    if (text.size() > FILE_MAX_BYTES)
        throw PersonalContextError(fmt::format(
            "cannot save {}: {} bytes is more than the {} MiB a personal file may hold — nothing "
            "was saved",
            path.string(), text.size(), FILE_MAX_BYTES / bounded_file::MIB));
    if (!text::is_valid_utf8(text))
        throw PersonalContextError("cannot save " + path.string() +
                                   ": the text is not UTF-8 — nothing was saved");
    // The tree is the tool's own: each write also sweeps what killed or cancelled saves left of
    // any other file's temporaries in the folder, which no later save of that file may ever
    // come to remove.
    atomic_file::write_or_throw(path, text, {.mode = fs::perms(0600), .sweep_folder = true},
                                "cannot write");
}

std::string now_iso() { return time::iso_utc_now(); }

Map read_meta() {
    const Map defaults{{"mode", "local"}, {"imported_at", nullptr}};
    auto text = read_text(meta_file());
    if (!text) return defaults;
    std::optional<Value> parsed = load_yaml_leniently(*text);
    if (!parsed || !parsed->is_map()) return defaults;
    Map meta = parsed->as_map();
    if (!meta.contains("mode")) meta.set("mode", "local");
    if (!meta.contains("imported_at")) meta.set("imported_at", nullptr);
    return meta;
}

void write_meta(std::string_view mode, const std::optional<std::string>& imported_at) {
    const Map meta{{"mode", mode}, {"imported_at", imported_at ? Value(*imported_at) : Value()}};
    atomic_write(meta_file(), yaml::dump(meta));
}

// ---- Front matter ----

FrontMatter split_personal_frontmatter(std::string_view content) {
    FrontMatter whole{{}, std::string(text::strip(content))};
    const std::optional<text::FrontMatterSplit> split = text::split_front_matter(content);
    if (!split) return whole;
    const std::string body(text::strip(split->rest));
    std::optional<Value> parsed = load_yaml_leniently(split->front_matter);
    // Empty or invalid front matter drops out; one that is not a mapping is no front matter.
    if (!parsed || !parsed->truthy()) return {{}, body};
    if (!parsed->is_map()) return whole;
    return {parsed->as_map(), body};
}

std::string emit_personal_frontmatter(const Map& metadata, std::string_view content) {
    const std::string yaml_text = yaml::dump(metadata, {.sort_keys = false});
    return "---\n" + std::string(text::strip(yaml_text)) + "\n---\n\n" +
           std::string(text::strip(content)) + "\n";
}

// ---- Memories ----

fs::path memory_path(std::string_view key) {
    return memory_dir() / (validate_memory_key(key) + ".md");
}

fs::path archived_memory_path(std::string_view key) {
    return memory_dir() / ".archive" / (validate_memory_key(key) + ".md");
}

List load_personal_memories(bool archived) {
    const fs::path directory = archived ? memory_dir() / ".archive" : memory_dir();
    List records;
    for (const fs::path& path : markdown_entries(directory)) {
        const std::string key = stem_of_markdown(path);
        if (!is_memory_key(key)) continue;
        auto text = read_text(path);
        if (!text) continue;
        FrontMatter parts = split_personal_frontmatter(*text);
        records.push_back(Map{{"contextType", "memory:" + key},
                              {"content", std::move(parts.body)},
                              {"metadata", std::move(parts.metadata)},
                              {"scope", "personal"},
                              {"status", archived ? "archived" : "active"}});
    }
    return records;
}

Saved save_personal_memory(const PersonalMemory& memory, LockWait lock_wait) {
    const auto& categories = memory_keys::VALID_MEMORY_CATEGORIES;
    if (std::find(categories.begin(), categories.end(), memory.category) == categories.end())
        throw PersonalContextError("invalid category '" + memory.category + "': one of " +
                                   comma_list({categories.begin(), categories.end()}));
    const std::string key = validate_memory_key(
        text::given(memory.key) ? *memory.key : memory_keys::slugify_memory_key(memory.name));
    const fs::path target = memory_path(key);
    const fs::path archived = archived_memory_path(key);
    Map metadata{{"name", memory.name},
                 {"category", memory.category},
                 {"source_agent", memory.source_agent ? Value(*memory.source_agent) : Value()},
                 {"source_tool", memory.source_tool},
                 {"updated_at", now_iso()}};
    if (text::given(memory.description)) metadata.set("description", *memory.description);
    if (memory.tags && !memory.tags->empty())
        metadata.set("tags", List(memory.tags->begin(), memory.tags->end()));
    const std::string text = emit_personal_frontmatter(metadata, memory.content);
    return holding_lock_of(memory_dir(), lock_wait, [&] {
        const bool active = entry_exists(target);
        const bool stored = entry_exists(archived);
        if (memory.only_if_new && (active || stored))
            throw PersonalContextError("a memory '" + key + "' already exists" +
                                       std::string(OVERWRITE_REMEDY));
        if (stored && !active)
            throw PersonalContextError("memory '" + key +
                                       "' is archived — restore it before saving");
        atomic_write(target, text);
        // The active copy won over an archived one: that stale copy goes.
        if (stored) fs::remove(archived);
        return Saved{key, active};
    });
}

void set_personal_memory_archived(std::string_view key, bool archived, LockWait lock_wait) {
    const std::string valid_key = validate_memory_key(key);
    const fs::path active = memory_path(valid_key);
    const fs::path stored = archived_memory_path(valid_key);
    const fs::path& source = archived ? active : stored;
    const fs::path& destination = archived ? stored : active;
    holding_lock_of(memory_dir(), lock_wait, [&] {
        if (!entry_exists(source))
            throw PersonalContextError(std::string(archived ? "active" : "archived") + " memory '" +
                                       valid_key + "' does not exist");
        if (entry_exists(destination)) {
            // Both copies: the active one wins (see save_personal_memory), so an archive
            // moves it over the stale archived copy and a restore only drops that copy.
            if (archived)
                fs::rename(active, stored);
            else
                fs::remove(stored);
            return;
        }
        fs::create_directories(destination.parent_path());
        // A memory saved at the destination by a writer that ignores the lock is never replaced.
        const auto moved = atomic_file::rename_no_replace(source, destination);
        if (!moved && moved.error() == std::errc::file_exists)
            throw PersonalContextError("memory '" + valid_key +
                                       "' already exists at the destination");
        if (!moved) throw fs::filesystem_error("cannot move", source, destination, moved.error());
    });
}

// ---- Rules ----

Map load_personal_rules() {
    const fs::path path = rules_file();
    std::error_code error;
    if (!fs::exists(path, error)) return {};
    auto text = read_text(path);
    if (!text) return {};
    std::optional<Value> parsed = load_yaml_leniently(*text);
    if (!parsed || !parsed->is_map()) return {};
    return parsed->as_map();
}

List personal_rules_as_list() { return flat_rules(load_personal_rules()); }

List personal_rules_for_import() {
    return flat_rules(rules_document_for(rules_file(), "importing them"));
}

Saved add_personal_rule(const PersonalRule& rule, LockWait lock_wait) {
    const std::optional<std::string_view> section_name = section_of(rule.rule_type);
    if (!section_name)
        throw PersonalContextError("unknown rule type " + quoted_form(rule.rule_type) +
                                   ": one of " + known_rule_types());
    const std::string slug = slugify_rule_name(rule.name);
    Map entry = rule_entry(rule);
    const fs::path path = rules_file();
    return holding_lock_of(path, lock_wait, [&] {
        Map document = rules_document_for(path, "adding rules");
        Value& section = document.member(*section_name);
        if (section.is_null()) section = Map{};
        if (!section.is_map())
            throw PersonalContextError("personal rules.yaml section '" +
                                       std::string(*section_name) +
                                       "' does not hold a mapping of rules — fix it before "
                                       "adding rules");
        Map& entries = section.as_map();
        const bool existed = entries.contains(slug);
        if (existed && !rule.force)
            throw PersonalContextError("a " + rule.rule_type + " rule '" + slug +
                                       "' already exists" + std::string(OVERWRITE_REMEDY));
        entries.set(slug, std::move(entry));
        atomic_write(path, yaml::dump(document, {.sort_keys = false}));
        return Saved{slug, existed};
    });
}

// ---- Skills and docs ----

List load_personal_skills() {
    const fs::path directory = skills_dir();
    if (!file_status::directory_at(directory)) return {};
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(directory, error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (file_status::directory_at(it->path())) folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());

    List skills;
    for (const fs::path& folder : folders) {
        const std::string slug = folder.filename().native();
        if (!is_skill_slug(slug)) continue;
        const fs::path skill_file = folder / "SKILL.md";
        std::error_code type_error;
        if (!fs::is_regular_file(skill_file, type_error)) continue;
        auto text = read_text(skill_file);
        if (!text) continue;
        const Value front_matter = split_personal_frontmatter(*text).metadata;
        skills.push_back(
            Map{{"contextType", "skill:" + slug},
                {"content", *text},
                {"source", "personal"},
                {"metadata", Map{{"name", present_or(front_matter, "name", slug)},
                                 {"description", present_or(front_matter, "description", "")},
                                 {"category", present_or(front_matter, "type", "skill")}}}});
    }
    return skills;
}

Saved save_personal_skill(const PersonalSkill& skill, LockWait lock_wait) {
    const std::string slug =
        validate_skill_slug(text::given(skill.slug) ? *skill.slug : slugify_skill_name(skill.name));
    const fs::path target = skills_dir() / slug / "SKILL.md";
    std::string text;
    if (!split_personal_frontmatter(text::lstrip(skill.content)).metadata.empty()) {
        // The content carries its own front matter: stored as passed.
        text = skill.content;
        if (!text.ends_with('\n')) text += '\n';
    } else {
        const Map metadata{{"name", skill.name},
                           {"description", skill.description.value_or("")},
                           {"source", "tavrin-personal"}};
        text = emit_personal_frontmatter(metadata, skill.content);
    }
    return holding_lock_of(skills_dir(), lock_wait, [&] {
        std::error_code error;
        const bool existed = fs::exists(target, error);
        if (existed && !skill.force)
            throw PersonalContextError("a skill '" + slug + "' already exists" +
                                       std::string(OVERWRITE_REMEDY));
        atomic_write(target, text);
        return Saved{slug, existed};
    });
}

List load_personal_docs() {
    List docs;
    for (const fs::path& path : markdown_entries(docs_dir())) {
        const std::string slug = stem_of_markdown(path);
        if (!is_skill_slug(slug)) continue;
        auto text = read_text(path);
        if (!text) continue;
        FrontMatter parts = split_personal_frontmatter(*text);
        const Value front_matter = std::move(parts.metadata);
        docs.push_back(
            Map{{"contextType", "doc:" + slug},
                {"content", std::move(parts.body)},
                {"source", "personal"},
                {"metadata", Map{{"name", present_or(front_matter, "name", slug)},
                                 {"description", present_or(front_matter, "description", "")}}}});
    }
    return docs;
}

// ---- Counts ----

namespace {

// The number of memories load_personal_memories lists, without parsing their front matter: the
// desktop app polls the counts, and trees hold thousands of memories.
std::int64_t count_active_memories() {
    std::int64_t count = 0;
    for (const fs::path& path : markdown_entries(memory_dir()))
        if (is_memory_key(stem_of_markdown(path)) && read_text(path)) ++count;
    return count;
}

}  // namespace

PersonalCounts personal_counts() {
    PersonalCounts counts;
    for (const auto& [section, entries] : load_personal_rules())
        if (entries.is_map()) counts.rules += static_cast<std::int64_t>(entries.as_map().size());
    counts.memories = count_active_memories();
    counts.skills = static_cast<std::int64_t>(load_personal_skills().size());
    return counts;
}

bool is_empty() { return personal_counts() == PersonalCounts{}; }

}  // namespace tavrin::personal_tree
