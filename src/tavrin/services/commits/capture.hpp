#pragma once
// Commit capture: the one operation behind every trigger that sees a commit (git's post-commit
// hook, an agent's post-tool hook, the session-start catch-up). It records each commit once:
// by filing the pending attestation the agent wrote, or as a deterministic record naming the
// session that can be shown to have made it. It never raises and never uses the network.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/services/commits/commits.hpp"
#include "tavrin/utils/expected.hpp"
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
// recorded", the filer's error, a filed attestation (attested), a deterministic record, or the
// type name and message of an error inside.
BackfillResult capture_commit(const fs::path& repo_root, std::string_view sha,
                              const CaptureOptions& options = {});

// The post-commit entry: captures HEAD with the event; the full id when it is recorded (now or
// before), else none. A waived commit leaves a pending attestation for the commit it describes.
std::optional<std::string> record_commit(const fs::path& repo_root,
                                         std::string_view event = EVENT_UNATTESTED);

// The full commit id a revision names, or none. A revision beginning with "-" is refused before
// git sees it.
std::optional<std::string> resolve_full_sha(const fs::path& repo_root, std::string_view commit);

// Whether the commit has its line in the attestation log.
bool already_recorded(const fs::path& repo_root, std::string_view full);

// ---- Pending attestation filing ------------------------------------------------------------

struct AttestationResult {
    bool found = false;  // a pending file existed
    // The commit it was filed under: the one whose diff it describes, else the caller's commit.
    // None when nothing was filed (no pending file, a failure, or no commit made so far is its).
    std::optional<std::string> matched_commit;
    std::optional<std::string> error;  // the failure that stopped the filing
    // The pending file is no mapping: it stays for the user to mend, and a commit being recorded
    // gets the record it would get without it rather than waiting for it.
    bool unusable = false;
    std::vector<std::string> change_spec_slugs;

    // A usable pending attestation that no commit made so far is the commit of: it stays in
    // place for the commit still to come.
    bool waits_for_commit() const { return found && !unusable && !error && !matched_commit; }
};

struct FilingOptions {
    // The commit the caller files for when no recent commit's diff matches the hash: the commit
    // a hook runs for, just made, or the recorded one `attest add --commit` names. One that
    // already holds a log line is taken only with `replace_existing`.
    std::optional<std::string> commit_override;
    bool replace_existing = false;  // rewrite the commit's log line (a record being upgraded)
    // Whether the running agent made the commit, so that its name, session and telemetry fill
    // what the attestation leaves out. Not at a session start: the session starting did not.
    bool attribute_running_agent = true;
};

// How many of the newest commits the filing searches for the one an attestation describes: one
// git run each, and a hook road may search.
inline constexpr int DIFF_HASH_SEARCH_DEPTH = 20;

// Files .tavrin/.commit-attestation.yaml: merges a legacy log first, finds the commit its
// staged-diff hash describes (never one already recorded with another attestation), enriches
// the attestation, puts the process section derived from the change's live ledger in place,
// writes it through the record writer and deletes the pending file. Without such a commit, nor
// a caller's commit to take, the pending file stays for the commit still to come. A commit that
// already holds a log line (an unattested capture) keeps that one line, rewritten in place on
// its branch and unsynced again. Unreadable files, a document that is no mapping (said in one
// warning) and archive failures come back in the result; other errors raise with the pending
// file kept.
AttestationResult process_pending_attestation(const fs::path& repo_root,
                                              const FilingOptions& options = {});

// The filing of a commit hook (git's post-commit, an agent's post-tool row): `commit` is the
// commit the hook runs for, just made; the attestation goes under the commit its diff
// describes, else under `commit` while that commit holds no record yet.
AttestationResult file_for_commit_just_made(const fs::path& repo_root, const std::string& commit);

// The attestation document without its "---" framing; an empty map for an empty document.
// Otherwise what keeps it from being one: "not valid YAML", or "not a mapping" for a top level
// that is a list or a scalar.
Expected<Map, std::string> parse_attestation_yaml(std::string_view content);

// The newest of the last `max_commits` commits whose own patch hashes to `diff_hash` and that
// `accept` takes, or none.
std::optional<std::string> find_commit_by_diff_hash(
    const fs::path& repo_root, std::string_view diff_hash,
    const std::function<bool(const std::string&)>& accept,
    int max_commits = DIFF_HASH_SEARCH_DEPTH);

// Fills what the environment knows into a pending attestation: rules availability, developer
// and, unless `attribute_running_agent` is false, the running agent's name and provider, session
// id and telemetry. Never overwrites what the agent set (except rules.available and the agent
// name's canonical form); one failing source costs only its field.
void enrich_attestation(Map& parsed, const fs::path& repo_root,
                        bool attribute_running_agent = true);

}  // namespace tavrin::commits
