#pragma once
// The context refresh's shared records and constants: the outcome of one refresh, the state of
// the offline rules cache, and the limits the refresh and the session summary work to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/repository_files.hpp"

namespace tavrin::context_refresh {

namespace fs = std::filesystem;

// The outcome of one context-cache refresh, for the person or agent that ran it (nothing of it is
// uploaded). `error` says in a few words what went wrong (short_exc), never the error's message,
// so that no path, address or response text leaks through it.
struct RefreshResult {
    bool ok = false;
    std::optional<std::string> stage;  // the stage that was running when a refresh failed
    std::optional<std::string> error;
    std::optional<fs::path> log_path;  // set only when the debug log was written
    // The files and folders the refresh left alone (a link, not a regular file), each refusal
    // once as it was said ("<file> is left alone: <why>"): the rest was written.
    std::vector<std::string> left_alone;
    // The refresh went through the platform skills install (whatever that found or did), so a
    // caller that ensures them too knows that this run already had its one go.
    bool platform_skills_ensured = false;
    explicit operator bool() const { return ok; }
};

// How many rules the offline rules cache holds, and whether that number can be trusted: a
// count of 0 alone cannot tell a project without rules from a cache that never synced.
struct RulesCacheState {
    std::optional<std::int64_t> count;              // none: missing or unreadable file
    std::optional<std::int64_t> last_fetch_status;  // none: no fetch recorded; 0: no answer
    bool unreadable = false;

    // A fetch is known to have failed: a recorded status other than 200 and 304.
    bool fetch_failed() const;
    // The count reflects the service's rules.
    bool trustworthy() const;
    // One line naming which case applies ("5", "not cached — run 'tavrin sync'", ...).
    std::string describe() const;
};

// The sections of the cached rules file whose entries count as rules.
inline constexpr std::array<std::string_view, 6> RULE_SECTIONS{
    "principles", "adrs", "checks", "invariants", "constraints", "guardrails"};

// The rules cache state from the platform directory of the repository of `files`: the recorded
// status of the rules fetch in config.yaml and the count of tavrinrules.yaml. Never raises for a
// missing, unreadable or malformed file.
RulesCacheState read_rules_cache_state(const repository_files::RepositoryFiles& files);

// The npx package carrying the platform engineering skills (installed by platform_skills).
inline constexpr std::string_view SKILLS_PACKAGE = "tavrin/engineering";
// Beyond this age the session summary calls the local cache stale.
inline constexpr std::int64_t STALE_THRESHOLD_SECONDS = 86400;

}  // namespace tavrin::context_refresh
