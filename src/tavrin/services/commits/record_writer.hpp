#pragma once
// Writing a commit's record: the archive file named by the commit, the sealed change's ledger
// segment moved beside it, and the commit's line in the attestation log; and the deterministic
// record of a commit that carried no attestation, with its conventional-commit task type.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/services/commits/commits.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

// The name a record is archived under: the full commit id, or for a commit git could not name
// ("unknown") a fresh "unknown-…" name, so that such records never overwrite one another.
std::string archive_name(const fs::path& attestations_dir, std::string_view commit);

// <attestations_dir>/<commit>.yaml
fs::path archive_file(const fs::path& attestations_dir, std::string_view name);

// Seals the change the record closes (its process section's slug, else the first change spec
// its provenance names) with a "sealed" milestone naming `commit`, moves the live ledger to the
// segment archived under `name` in the repository's attestations folder, removes the ledger's
// lock sidecar and the session pointers naming the change. Best-effort: never raises (DEBUG
// line).
void archive_ledger_segment(const repository_files::RepositoryFiles& files, const Map& parsed,
                            std::string_view commit, std::string_view name);

// The commit's line of the attestation log for a record: commit, branch, timestamp, agent,
// summary, synced false, the event when given, then the record's agent_provider, agent_id,
// agent_session_id, developer and telemetry when set.
Map log_entry_for(const Map& record, std::string_view commit, std::string_view branch,
                  const std::optional<std::string>& event);

struct RecordOptions {
    std::optional<std::string> commit_override;  // HEAD when none or empty
    bool archive_ledger = true;         // false for commits that did not just happen (backfill)
    std::optional<std::string> event;   // "commit_unattested" or "attestation_skipped"
    bool replace_existing = false;      // rewrite the commit's line instead of adding one
    std::optional<std::string> branch;  // HEAD's branch when none or empty
};

// Archives the record in the repository's attestations folder (YAML, keys in the record's order,
// written through a temporary file), moves the ledger segment when asked, then writes the line
// of the attestation log. Git trouble degrades the commit and branch to "unknown"; file-system
// failures reach the caller.
void log_attestation(const repository_files::RepositoryFiles& files, const Map& parsed,
                     const RecordOptions& options = {});

// ---- Deterministic commit record -----------------------------------------------------------

// The task type of a conventional-commit subject prefix ("feat(x)!: ..."), else of the branch's
// first segment ("fix/login"); none when neither names a known prefix.
std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch);

struct CommitRecordFacts {
    std::string source;      // the trigger: "post_commit", "harness", "catch_up", "backfill"
    std::string agent_name;  // "unknown" when no agent could be proven
    std::optional<std::string> agent_provider;
    std::optional<std::string> session_id;
    std::optional<Map> telemetry;          // upload-shaped
    std::optional<std::string> task_type;  // declared by the caller
    // The checked-out branch when the commit was just made here: it infers the task type and
    // is the log line's branch (which the record writer looks up itself otherwise).
    std::optional<std::string> branch;
    std::optional<Map> developer;
    bool developer_from_commit = false;  // the commit's own author instead of `developer`
    std::optional<std::string> event;
    bool archive_ledger = false;
};

// Records a commit that carried no attestation: its author date, author and subject, the
// caller's attribution, and a declared or inferred task type, through the record writer.
// File-system failures reach the caller.
BackfillResult write_commit_record(const repository_files::RepositoryFiles& files,
                                   const CommitDetails& commit, CommitRecordFacts facts);

}  // namespace tavrin::commits
