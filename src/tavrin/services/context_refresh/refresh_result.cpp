// The rules cache state, read from the cache files the refresh writes.

#include "tavrin/services/context_refresh/refresh_result.hpp"

#include "tavrin/core/local_config.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"

namespace tavrin::context_refresh {
namespace {

constexpr std::string_view CONFIG_FILE = "config.yaml";

// The cache file itself is never read through a link, nor unless it is a regular file.
auto read_cache_yaml(const repository_files::RepositoryFiles& files, const fs::path& path) {
    return document_file::read(files, path, document_file::Format::yaml,
                               bounded_file::CACHE_MAX_BYTES);
}

// Walks config.yaml from the cache entry through fetch_status to tavrinrules. A missing file, a
// level that is not a map or a status that is not an integer all give none, so a damaged config
// reads as no fetch recorded and not as a failed fetch.
std::optional<std::int64_t> recorded_rules_status(const repository_files::RepositoryFiles& files,
                                                  const fs::path& cache_dir) {
    const auto config = read_cache_yaml(files, cache_dir / CONFIG_FILE);
    if (!config || !config->is_map()) return std::nullopt;
    const Value* cache = config->get(local_config::key_name(local_config::Key::cache));
    if (!cache || !cache->is_map()) return std::nullopt;
    const Value* statuses = cache->get("fetch_status");
    if (!statuses || !statuses->is_map()) return std::nullopt;
    const Value* status = statuses->get("tavrinrules");
    if (!status || !status->is_int()) return std::nullopt;
    return status->as_int();
}

}  // namespace

bool RulesCacheState::fetch_failed() const {
    // A recorded 0 counts as failed just as 500 does. 304 counts as success because the cached
    // copy is still current. With no record this is false.
    return last_fetch_status && *last_fetch_status != 200 && *last_fetch_status != 304;
}

// Tests that a count is present, not that it is above zero, so a project with 0 rules passes.
bool RulesCacheState::trustworthy() const { return count && !unreadable && !fetch_failed(); }

std::string RulesCacheState::describe() const {
    // Must come before the count test: an unreadable file has no count either and would otherwise
    // be described as not cached.
    if (unreadable) return "unreadable \u2014 run 'tavrin sync' to repair the cache";
    if (!count)
        return fetch_failed() ? "unavailable \u2014 last sync could not reach tavrin"
                              : "not cached \u2014 run 'tavrin sync'";
    // A count of 5 with status 500 gives the 5 followed by the stale note; with 304 it gives a
    // plain "5".
    if (fetch_failed())
        return std::to_string(*count) + " (stale \u2014 last sync could not reach tavrin)";
    return std::to_string(*count);
}

RulesCacheState read_rules_cache_state(const repository_files::RepositoryFiles& files) {
    const fs::path cache_dir = paths::platform_dir(files.root());
    const std::optional<std::int64_t> status = recorded_rules_status(files, cache_dir);
    const fs::path rules = cache_dir / paths::RULES_FILE;
    std::error_code error;
    // The error_code form does not throw; a path that cannot be examined gives false and is
    // reported as not cached.
    if (!fs::exists(rules, error)) return {std::nullopt, status, false};
    const auto document = read_cache_yaml(files, rules);
    if (!document) return {std::nullopt, status, true};
    // An empty file parses to null. merge_guardrail_constraints writes one when the answer has no
    // rules, so this is a count of 0, not damage.
    if (document->is_null()) return {0, status, false};
    if (!document->is_map()) return {std::nullopt, status, true};
    std::int64_t count = 0;
    for (std::string_view section : RULE_SECTIONS) {
        const Value* entries = document->get(section);
        // A section that is absent or not a map adds nothing: 3 adrs and 2 checks, with the other
        // four sections absent, make 5.
        if (entries && entries->is_map())
            count += static_cast<std::int64_t>(entries->as_map().size());
    }
    return {count, status, false};
}

}  // namespace tavrin::context_refresh
