#pragma once
// The commit path's shared pieces: the result record of every recording operation, the git
// helpers that never fail loudly, the upload-shaped telemetry of an agent session, and the
// records and constants of the context refresh (the rules cache state among them).
//
// The service holds no display code: every operation takes the repository root (and whatever
// else it needs) as parameters, returns a record, and logs through the log module.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::adapter {
class AgentAdapter;
}

namespace tavrin::orvane {

namespace fs = std::filesystem;

// ---- The recording result ------------------------------------------------------------------

// What one commit-recording call did.
struct BackfillResult {
    std::string commit;  // the full commit id once resolved, else the revision text passed
    bool written = false;
    std::string reason;     // why nothing was written, or the error that stopped the call
    bool tokens = false;    // the record written carries token counts
    bool attested = false;  // an agent-written attestation was filed for the commit
    bool enriched = false;  // an existing record gained session telemetry
    friend bool operator==(const BackfillResult&, const BackfillResult&) = default;
};

// ---- Git -----------------------------------------------------------------------------------

// Every git run of the commit path is bounded: it runs inside git's own hooks and agent hooks.
inline constexpr std::chrono::seconds GIT_TIME_LIMIT{10};

// git's raw standard output of `git -C <repo_root> <args>`, or none when git cannot start,
// fails or runs out of time. Variables that would point git at another repository (set while
// git runs a hook) are removed, so the answer is always about `repo_root`.
// `input`, when given, is git's standard input.
std::optional<std::string> git_output(const fs::path& repo_root,
                                      const std::vector<std::string>& args,
                                      std::optional<std::string> input = std::nullopt);

// The same, decoded as UTF-8 (invalid bytes replaced) and trimmed; "" on any failure.
std::string git(const fs::path& repo_root, const std::vector<std::string>& args);

// `git rev-parse <args>` in `repo_root`; "unknown" when git fails or prints nothing.
std::string git_rev_parse(const fs::path& repo_root, const std::vector<std::string>& args);

// What the commit path records of one commit, read in one git run.
struct CommitDetails {
    std::string full;         // the full commit id
    std::string author_date;  // strict ISO 8601, the author's offset
    std::string author_name;
    std::string author_email;
    std::string subject;
};

// The commit a revision names, or none when it names none. A revision beginning with "-" is
// refused before git sees it.
std::optional<CommitDetails> read_commit(const fs::path& repo_root, std::string_view revision);

// The checked-out branch, as `git rev-parse --abbrev-ref HEAD` answers: the branch name, "HEAD"
// when HEAD is detached, "unknown" when git cannot tell. Read from the HEAD file itself when it
// is in the form git writes (no git run on the commit path); asked of git otherwise.
std::string checked_out_branch(const fs::path& repo_root);

// ---- Session telemetry ---------------------------------------------------------------------

// The adapter's telemetry of a session as the mapping that rides on records: its fields, then
// `source` and `agent_runtime` (the adapter's name). None when the adapter knows no such
// session; an adapter error is logged at DEBUG and also gives none.
std::optional<Map> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                     const fs::path& repo_root,
                                     const std::optional<std::string>& session_id,
                                     std::string_view source);

// ---- Context refresh records ---------------------------------------------------------------

// The outcome of one context-cache refresh. `error` is an error's class name only, never its
// message, so that no path, address or response text leaks through it.
struct RefreshResult {
    bool ok = false;
    std::optional<std::string> stage;  // the stage that was running when a refresh failed
    std::optional<std::string> error;
    std::optional<fs::path> log_path;  // set only when the debug log was written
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

// The rules cache state from `cache_dir` (the platform directory): the recorded status of the
// rules fetch in config.yaml and the count of tavrinrules.yaml. Never raises for a missing,
// unreadable or malformed file.
RulesCacheState read_rules_cache_state(const fs::path& cache_dir);

// The npx package carrying the platform engineering skills (installed by orvane_skills).
inline constexpr std::string_view SKILLS_PACKAGE = "tavrin/engineering";
// Beyond this age the session summary calls the local cache stale.
inline constexpr std::int64_t STALE_THRESHOLD_SECONDS = 86400;

}  // namespace tavrin::orvane
