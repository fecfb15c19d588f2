#pragma once
// The commit path's shared pieces: the result record of every recording operation, the git
// helpers that never fail loudly and the upload-shaped telemetry of an agent session.
//
// The service holds no display code: every operation takes the repository root (and whatever
// else it needs) as parameters, returns a record, and logs through the log module.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::adapter {
class AgentAdapter;
}

namespace tavrin::commits {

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

// The commits among `commits` (full ids) that this repository holds, asked of git in one run;
// none when git cannot answer.
std::optional<std::set<std::string>> commits_of_repository(const fs::path& repo_root,
                                                           const std::set<std::string>& commits);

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

// The folder git keeps this work tree's HEAD and its operations in progress in: `.git` itself,
// the folder a `.git` file names (a linked worktree, a submodule), else what git answers; none
// when git cannot tell.
std::optional<fs::path> git_directory(const fs::path& repo_root);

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

}  // namespace tavrin::commits
