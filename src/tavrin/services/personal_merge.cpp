/*
 * Merges personal and repository items so that the repository version of a key survives. The list
 * merges hand a key function to merge_by_key, which copies the repository list and then adds the
 * personal items that collide with nothing. An empty key means no collision, while a key function
 * that throws ends the merge. Skills also pass a callback that logs what was hidden; sectioned
 * rules are instead overlaid map on map by their own keys.
 */
#include "tavrin/services/personal_merge.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "tavrin/core/skill_slug.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::personal_merge {
namespace {

void require_item(const Value& item) {
    if (!item.is_map() && !item.is_null())
        throw std::invalid_argument("a context item must be a map, not " +
                                    std::string(item.type_name()));
}

// An exception while finding the slug turns into the empty key, so one malformed skill stays in
// the merged list instead of ending the merge.
std::string skill_key(const Value& skill) {
    try {
        return skill_slug::extract_slug(skill);
    } catch (const std::exception& error) {
        best_effort::report("Keying a personal skill by its slug", error, {.audible = false});
        return "";
    }
}

std::string doc_key(const Value& doc) {
    if (!doc.is_map()) throw std::invalid_argument("a doc must be a map, not NoneType");
    const Value* context_type = doc.get("contextType");
    if (context_type == nullptr) return "";
    if (!context_type->is_string())
        throw std::invalid_argument("a doc's contextType must be text, not " +
                                    std::string(context_type->type_name()));
    constexpr std::string_view prefix = "doc:";
    const std::string& text = context_type->as_string();
    // "doc:api" gives "api"; both "doc:" and "api" give the empty key and so collide with nothing.
    return text.starts_with(prefix) ? text.substr(prefix.size()) : "";
}

// A missing or null field reads "None", so every rule has a key.
std::string rule_key(const Value& rule) {
    if (!rule.is_map()) throw std::invalid_argument("a rule must be a map, not NoneType");
    // The tab keeps the two fields apart: without it "a" with "bc" and "ab" with "c" would share
    // the key "abc".
    return str(rule["ruleType"]) + "\t" + str(rule["name"]);
}

// Where a repository skill comes from, as the shadow warning names it.
std::string repo_skill_source(const Value& skill) {
    if (const Value& source = skill["source"]; source.truthy()) return str(source);
    if (const Value& scope = skill["metadata"]["scope"]; scope.truthy()) return str(scope);
    return "project";
}

}  // namespace

List merge_by_key(const List& personal, const List& repo, const KeyFn& key_fn,
                  const ShadowFn& on_shadow) {
    // Both sides are checked before a key is computed, so a wrong element fails the merge before
    // on_shadow has been told of anything.
    for (const List* side : {&personal, &repo})
        for (const Value& item : *side) require_item(item);
    std::unordered_set<std::string> repo_keys;
    for (const Value& item : repo)
        if (std::string key = key_fn(item); !key.empty()) repo_keys.insert(std::move(key));
    List merged = repo;
    for (const Value& item : personal) {
        const std::string key = key_fn(item);
        if (key.empty() || !repo_keys.contains(key)) {
            merged.push_back(item);
        } else if (on_shadow) {
            on_shadow(key, item);
        }
    }
    return merged;
}

List merge_memories(const List& personal, const List& repo) {
    return merge_by_key(personal, repo, memories::memory_key);
}

List merge_skills(const List& personal, const List& repo) {
    for (const Value& item : repo) require_item(item);
    std::unordered_map<std::string, const Value*> repo_by_slug;
    // A repeated slug keeps the last repository skill, which the warning then names. The pointers
    // stay valid because repo is not changed during the call.
    for (const Value& skill : repo)
        if (std::string slug = skill_key(skill); !slug.empty()) repo_by_slug[slug] = &skill;
    // The lookup with at() finds each slug passed here: merge_by_key reports only keys it
    // collected from the same repo list with the same skill_key.
    auto warn = [&](const std::string& slug, const Value& shadowed) {
        const Value* source = shadowed.get("source");
        log::warning(fmt::format(
            "personal skill '{}' (source={}) is shadowed by a repo skill of the same slug "
            "(source={}) \u2014 the repo version wins",
            slug, source != nullptr ? str(*source) : "personal",
            repo_skill_source(*repo_by_slug.at(slug))));
    };
    return merge_by_key(personal, repo, skill_key, warn);
}

List merge_docs(const List& personal, const List& repo) {
    return merge_by_key(personal, repo, doc_key);
}

List merge_rules_list(const List& personal, const List& repo) {
    return merge_by_key(personal, repo, rule_key);
}

Map merge_rule_sections(const Map& personal, const Map& repo) {
    Map merged;
    for (const Map* side : {&personal, &repo})
        for (const auto& [section, ignored] : *side) {
            if (merged.contains(section)) continue;
            const Value* mine = personal.find(section);
            const Value* theirs = repo.find(section);
            // A missing, null or empty section counts as an empty map, so it cannot push the other
            // side's map into the branch for unlike types.
            const Value personal_value = mine != nullptr && mine->truthy() ? *mine : Value(Map{});
            const Value repo_value = theirs != nullptr && theirs->truthy() ? *theirs : Value(Map{});
            if (personal_value.is_map() && repo_value.is_map()) {
                Map rules = personal_value.as_map();
                for (const auto& [key, rule] : repo_value.as_map()) rules.set(key, rule);
                merged.set(section, std::move(rules));
            } else {
                // Here at least one side is non-empty and not a map: personal "x" against an empty
                // repository section keeps "x", against {a: 1} it yields {a: 1}.
                merged.set(section, repo_value.truthy() ? repo_value : personal_value);
            }
        }
    return merged;
}

}  // namespace tavrin::personal_merge
