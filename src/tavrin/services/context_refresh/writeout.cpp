/*
 * Turns the service's answers into a repository's local files: guardrail constraints merged into
 * the rules document, and skills, custom documents and memories written as files of their own. The
 * constraint merge keeps a side record of the keys it added, tied by hash to the exact text it
 * wrote, so that the next merge can withdraw its own keys without touching the document's others.
 * Skills, custom documents and memories each run under a guard that turns an ordinary failure into
 * a debug line; the merge has no such guard, so its errors reach the caller. An absent answer
 * changes nothing, whereas an empty one can remove what an earlier run wrote.
 */
#include "tavrin/services/context_refresh/writeout.hpp"

#include <set>
#include <string>
#include <system_error>

#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_refresh {
namespace {

constexpr std::string_view LEGACY_SKILLS_FILE = "skills.json";

// ---- Guardrail constraints ------------------------------------------------------------------

// Constraint key -> entry, from the answer's rules whose ruleType is exactly "constraint"; a
// later rule of the same key replaces the earlier entry.
Map constraint_entries(const Value& rules) {
    Map entries;
    if (!rules.is_list()) return entries;
    for (const Value& rule : rules.as_list()) {
        if (!rule.is_map() || rule["ruleType"] != Value("constraint")) continue;
        const Map& fields = rule.as_map();
        // A checkCondition that is missing or empty gives way to invariantCondition, and that to
        // the text "{}". Rules without a name share the key "unknown", so only the last of them is
        // kept.
        const Value& check = fields["checkCondition"];
        entries.set(
            str(fields.value_or("name", "unknown")),
            Map{{"description", fields.value_or("description", "")},
                {"status", fields.value_or("status", "active")},
                {"condition", check.truthy() ? check : fields.value_or("invariantCondition", "{}")},
                {"inherited", fields.value_or("inheritedFromSystem", false)}});
    }
    return entries;
}

// The keys recorded by the merge that left `current_text`; empty when the document has been
// replaced since (a fresh served document holds none of them as ours).
std::set<std::string> keys_added_to(const repository_files::RepositoryFiles& files,
                                    const std::optional<std::string>& current_text) {
    std::set<std::string> keys;
    if (!current_text) return keys;
    auto recorded = context_cache::read_cache_text(
        files, paths::platform_dir(files.root()) / paths::ADDED_CONSTRAINTS_FILE);
    auto parsed = recorded ? json::try_parse(*recorded) : std::nullopt;
    // The record counts only while its hash matches the stored text. Once the document has been
    // replaced, a key of the same name belongs to the new document, and withdrawing it would
    // delete a constraint this merge never added.
    if (!parsed || !parsed->is_map() ||
        (*parsed)["rules_sha256"] != Value(sha256_hex(*current_text)))
        return keys;
    if (const Value& list = (*parsed)["keys"]; list.is_list())
        for (const Value& key : list.as_list())
            if (key.is_string()) keys.insert(key.as_string());
    return keys;
}

void record_added_keys(const repository_files::RepositoryFiles& files,
                       const std::set<std::string>& keys, std::string_view rules_text) {
    const fs::path file = paths::platform_dir(files.root()) / paths::ADDED_CONSTRAINTS_FILE;
    // With no added keys there is nothing for a later merge to withdraw, so the record is removed
    // instead of written empty.
    if (keys.empty()) {
        (void)files.remove(file);
        return;
    }
    // The set hands the keys over sorted, so the same keys give the same text whatever order the
    // answer had them in.
    List listed(keys.begin(), keys.end());
    context_cache::write_if_changed(
        files, file,
        json::dump(Map{{"keys", std::move(listed)}, {"rules_sha256", sha256_hex(rules_text)}},
                   {.layout = json::Layout::indented}) +
            "\n");
}

// The rules document as stored; an empty map for a missing file, or one that is not UTF-8 YAML
// holding a map (it is rewritten whole).
Map load_rules_document(const fs::path& file, const std::optional<std::string>& text) {
    // No text can mean a missing file or one that could not be read; only the second, where an
    // entry exists, is logged.
    if (!text) {
        if (file_status::entry_exists(file))
            log::debug("Corrupt " + std::string(paths::RULES_FILE) + ", overwriting");
        return {};
    }
    auto document = yaml::try_load(*text);
    if (document && document->is_map()) return std::move(document->as_map());
    // A document that parses to an empty value, such as null from an empty file, is a normal start
    // and is not logged as corrupt.
    if (!document || document->truthy())
        log::debug("Corrupt " + std::string(paths::RULES_FILE) + ", overwriting");
    return {};
}

// The constraints section of `document`, made a map at the end of the document when missing,
// and in its place when it holds something else.
Map& constraints_section(Map& document) {
    // The returned reference points into `document`, so it may be used only until the caller moves
    // the document away.
    Value* section = document.find("constraints");
    if (section == nullptr) return document.set("constraints", Map{}).as_map();
    if (!section->is_map()) {
        log::debug(std::string(paths::RULES_FILE) +
                   " constraints section is not a mapping; replacing it");
        *section = Map{};
    }
    return section->as_map();
}

// ---- Skills and custom documents --------------------------------------------------------------

void remove_stale_skill_files(const repository_files::RepositoryFiles& files,
                              const fs::path& directory, const std::set<std::string>& current) {
    // Two results are told apart: a failed listing throws, while a listing without a value means
    // there is nothing to clean. Only regular .md files are candidates: with "b" current, a.md is
    // removed, while b.md, a.txt and a link named c.md stay.
    const auto entries = files.list(directory);
    if (!entries) throw fs::filesystem_error("Cannot list", directory, entries.error());
    if (!*entries) return;
    for (const repository_files::Entry& entry : **entries) {
        const fs::path file = directory / entry.name;
        if (file.extension() == ".md" && !current.contains(file.stem().string()) &&
            entry.type == fs::file_type::regular)
            if (auto removed = files.remove(file); !removed)
                throw fs::filesystem_error("Cannot remove", file, removed.error());
    }
}

// A skill file `files` refuse is left as it is (said once) and the others are written.
void write_skills(const repository_files::RepositoryFiles& files, const List& skills) {
    const fs::path directory = paths::skills_dir(files.root());
    if (!files.usable_folder(directory)) return;
    if (auto made = files.make_folder(directory); !made)
        throw fs::filesystem_error("Cannot create the folder", directory, made.error());
    std::set<std::string> current;
    for (const Value& skill : skills) {
        std::string slug;
        try {
            slug = guidance::extract_slug(skill);
        } catch (const guidance::UnsafeSlugError& error) {
            log::warning(std::string("Skipping skill with unsafe slug during sync cache: ") +
                         error.what());
            // The slug never enters `current`, so the skipped skill protects no file from the
            // cleanup below.
            continue;
        }
        current.insert(slug);
        const std::string file = guidance::build_skill_file(skill, "skill_md");
        // An oversized skill keeps its slug current, so an older file of it survives.
        if (text::code_point_count(file) > SKILL_FILE_MAX_CHARS) continue;
        context_cache::write_cache_file(files, directory / (slug + ".md"), file);
    }
    // Runs after every write: if one of them throws, no older skill file has been removed yet.
    remove_stale_skill_files(files, directory, current);
    (void)files.remove(paths::platform_dir(files.root()) / LEGACY_SKILLS_FILE);
}

// The valid documents of one scope, in order: maps whose content is text and whose slug is safe.
std::vector<std::pair<std::string, std::string>> valid_documents(const Value& items) {
    // The caller must already have checked that `items` is a list. Two documents with the same
    // slug are both returned, and write_scope then writes them in order to the same path.
    std::vector<std::pair<std::string, std::string>> documents;
    for (const Value& item : items.as_list()) {
        if (!item.is_map() || !item["content"].is_string()) continue;
        try {
            const Value& slug = guidance::validate_slug(item["slug"], "custom doc");
            documents.emplace_back(slug.as_string(), item["content"].as_string());
        } catch (const guidance::UnsafeSlugError& error) {
            log::warning(std::string("Skipping custom doc with unsafe slug: ") + error.what());
        }
    }
    return documents;
}

// The scope's folder is rebuilt whole, so documents dropped by the service disappear with it. An
// answer whose scope is empty or not a list just removes the folder.
void write_scope(const repository_files::RepositoryFiles& files, const fs::path& directory,
                 const Value& items) {
    if (!files.usable_folder(directory)) return;
    const auto remove_folder = [&] {
        if (auto removed = files.remove_tree(directory); !removed)
            throw fs::filesystem_error("Cannot remove", directory, removed.error());
    };
    if (!items.is_list() || items.as_list().empty()) {
        remove_folder();
        return;
    }
    const auto documents = valid_documents(items);
    // Items came but none was valid, for example two documents with unsafe slugs: the existing
    // folder stays. Validation therefore has to come before the removal.
    if (documents.empty()) return;
    remove_folder();
    if (auto made = files.make_folder(directory); !made)
        throw fs::filesystem_error("Cannot create the folder", directory, made.error());
    for (const auto& [slug, content] : documents)
        context_cache::write_cache_file(files, directory / (slug + ".md"), content);
}

// Accepts a bare list or a map holding it under "memories" or "data". The first key present
// decides: with "memories" holding text and "data" a list, the result is empty.
List memory_list(const Value& answer) {
    if (answer.is_list()) return answer.as_list();
    if (!answer.is_map()) return {};
    for (std::string_view key : {"memories", "data"})
        if (const Value* member = answer.get(key))
            return member->is_list() ? member->as_list() : List{};
    return {};
}

// Runs `step` and turns a standard exception from it into a debug line that starts with `what`, so
// the caller carries on with its next step.
template <class Step>
void non_fatal(std::string_view what, Step&& step) {
    best_effort::guarded(std::forward<Step>(step), [&](const std::exception& error) {
        log::debug(std::string(what) + error.what());
    });
}

}  // namespace

// Adds the answer's constraints to the rules document and withdraws those an earlier merge added
// that the answer no longer has. Say the record holds a and b, the answer b and c, and the
// document also has its own d: a is erased, b and c are set, d stays, and the new record holds b
// and c.
void merge_guardrail_constraints(const repository_files::RepositoryFiles& files,
                                 const std::optional<Value>& answer) {
    // No answer is not an empty answer: here the earlier constraints stay, whereas an answer
    // without constraints withdraws them.
    if (!answer) return;
    const fs::path file = paths::rules_yaml(files.root());
    const Value& rules = (*answer)["rules"];
    const Map entries = constraint_entries(rules);
    // Read once and used both for the hash check and for parsing, so the two judge the same text.
    const std::optional<std::string> stored = context_cache::read_cache_text(files, file);
    const std::set<std::string> ours = keys_added_to(files, stored);
    std::set<std::string> withdrawn;
    for (const std::string& key : ours)
        if (!entries.contains(key)) withdrawn.insert(key);

    // Nothing to add or withdraw, so an existing document is not rewritten. If the answer has no
    // rules at all and no file exists, an empty one is created; read_rules_cache_state then
    // reports 0 rules instead of a cache that was never synced.
    if (entries.empty() && withdrawn.empty()) {
        if (!rules.truthy() && !file_status::entry_exists(file))
            context_cache::write_cache_file(files, file, "");
        return;
    }
    Map document = load_rules_document(file, stored);
    Map& section = constraints_section(document);
    // Worked out before the section is changed, while it still shows which keys the document had.
    // A key already there and not in the record is overwritten with the answer's entry but not
    // claimed, so a later merge will not withdraw it.
    std::set<std::string> added;
    for (const auto& [key, entry] : entries)
        if (!section.contains(key) || ours.contains(key)) added.insert(key);
    for (const std::string& key : withdrawn) section.erase(key);
    for (const auto& [key, entry] : entries) section.set(key, entry);

    // Moving the document ends the use of `section`. Keys keep the document's order.
    const std::string text = yaml::dump(Value(std::move(document)), {.sort_keys = false});
    context_cache::write_if_changed(files, file, text);
    // Hashes the very text handed to the write above, and comes after it: if that write throws,
    // the old record is untouched and still fits the old document.
    record_added_keys(files, added, text);
}

// Takes the skills from a bare list or from a map's "skills" member; any other shape gives an
// empty list, which write_skills_cache treats as nothing to do.
List skill_list(const std::optional<Value>& answer) {
    if (!answer) return {};
    if (answer->is_list()) return answer->as_list();
    if (answer->is_map()) {
        const Value& skills = (*answer)["skills"];
        return skills.is_list() ? skills.as_list() : List{};
    }
    return {};
}

void write_skills_cache(const repository_files::RepositoryFiles& files, const List& skills) {
    // Without this return, write_skills would find no current slug and remove every cached regular
    // .md file in the skills folder.
    if (skills.empty()) return;
    non_fatal("Skills cache failed (non-fatal): ", [&] { write_skills(files, skills); });
}

void write_custom_docs(const repository_files::RepositoryFiles& files,
                       const std::optional<Value>& answer) {
    if (!answer) return;
    // Both scopes share one guard, so a failure while writing "system" also skips "project".
    non_fatal("Custom docs write failed (non-fatal): ", [&] {
        for (std::string_view scope : {"system", "project"})
            write_scope(files, paths::guidance_dir(files.root()) / scope, (*answer)[scope]);
    });
}

void cache_memories(const repository_files::RepositoryFiles& files,
                    const api_client::Id& project_id, const api_client::Endpoint& endpoint) {
    non_fatal("Memory fetch/cache failed (non-fatal): ", [&] {
        // The fetch is inside the guard too, so a failed request ends as a debug line like a
        // failed write.
        const List memories = memory_list(api_client::fetch_memories(project_id, endpoint));
        // An empty result leaves an earlier memories file in place.
        if (memories.empty()) return;
        context_cache::write_cache_file(
            files, paths::memories_file(files.root()),
            json::dump(Value(memories), {.layout = json::Layout::indented}));
    });
}

}  // namespace tavrin::context_refresh
