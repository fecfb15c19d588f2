#pragma once
// Commit capture: the one operation behind every trigger that sees a commit (git's post-commit
// hook, an agent's post-tool hook, the session-start catch-up). It records each commit once:
// by filing the pending attestation the agent wrote, or as a deterministic record naming the
// session that can be shown to have made it. It never raises and never uses the network.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/services/commits/commits.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

inline constexpr std::string_view EVENT_UNATTESTED = "commit_unattested";
// A commit the gate was waived for.
inline constexpr std::string_view EVENT_SKIPPED = "attestation_skipped";
// The post-commit script's reason word and the event its log line records.
inline const std::map<std::string, std::string, std::less<>> RECORD_REASON_EVENTS{
    {"skipped", std::string(EVENT_SKIPPED)},
    {"unattested", std::string(EVENT_UNATTESTED)},
};

struct CaptureOptions {
    std::optional<std::string> session_id;  // a session the caller asserts made the commit
    std::optional<std::string> agent;       // the adapter to ask first about that session
    std::string source = "harness";
    std::string event = std::string(EVENT_UNATTESTED);
    bool consume_pending = true;    // false never touches a pending attestation
    bool attribute_ambient = true;  // the running agent, git identity and branch made it
};

// Records the commit `sha` names, once. Results: "no such commit in this repo", "already
// recorded", the filer's error, a filed attestation (attested), a deterministic record, or what
// happened to an error inside (best_effort::what_happened).
BackfillResult capture_commit(const repository_files::RepositoryFiles& files, std::string_view sha,
                              const CaptureOptions& options = {});

// The post-commit entry: captures HEAD with the event; the full id when it is recorded (now or
// before), else none. A waived commit leaves a pending attestation for the commit it describes.
std::optional<std::string> record_commit(const repository_files::RepositoryFiles& files,
                                         std::string_view event = EVENT_UNATTESTED);

// Whether a recording call leaves the commit with its record: written now, or before.
bool has_its_record(const BackfillResult& result);

// The record of the commit just made once its hook has filed the pending attestation (under it,
// under an older commit it describes, or not at all): HEAD captured as the post-commit captures
// it, the pending file left alone. So a commit git's sequencer makes, or one made while the
// attestation was filed elsewhere, has its own record at once.
BackfillResult record_commit_after_filing(const repository_files::RepositoryFiles& files);

// The full commit id a revision names, or none. A revision beginning with "-" is refused before
// git sees it.
std::optional<std::string> resolve_full_sha(const fs::path& repo_root, std::string_view commit);

// Whether the commit has its line in the attestation log.
bool already_recorded(const repository_files::RepositoryFiles& files, std::string_view full);

}  // namespace tavrin::commits
