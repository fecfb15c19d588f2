#pragma once
// The pre-commit gate's one-shot record of what it verified, and the rule that ties it to the
// commit just made. The gate writes it once nothing can block the commit any more: the hash of
// the staged diff, the tree of the index being committed, the commit HEAD named then, the time
// and the `git` process whose commit it ran in. It lies in git's own folder for the work tree
// (what `git rev-parse --git-path` names: a linked worktree's or a submodule's folder of its
// own), where no clone, archive or template can put one, and it speaks only for the commit of
// that one `git` run: git runs the pre-commit and the post-commit hook of a commit as children
// of the same process, and a run git aborted after the gate (an empty message, a later
// pre-commit step or a commit-msg hook that refused) leaves a record no other run takes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::commits {

namespace fs = std::filesystem;

struct GateRecord {
    std::string diff_hash;
    std::string tree;
    std::string head;       // empty before a first commit
    std::int64_t time = 0;  // seconds since the epoch, when the gate let the commit through
    pid_t git_process = 0;  // the `git` whose commit the gate ran in; 0 when it is not known
};

// How long after the gate the commit it let through may be made: the rest of the pre-commit
// hook (a formatter or a linter after the tavrin block) and the editor of the commit message. A
// guard beside the record's `git` run: a record older than that speaks for no commit, even where
// the id of the run that wrote it has come back to another process.
inline constexpr std::chrono::seconds GATE_RECORD_LIFETIME{10 * 60};

// The record as it stands, read only; none when there is none, when it cannot be read or when
// it lacks its hash, tree or time (not written by this version's gate).
std::optional<GateRecord> read_gate_record(const fs::path& repo_root);

// The record of the `git` run this process runs in, read once and removed: a commit hook takes
// it whatever it decides, since it spoke for the commit the hook runs for. The run is one of this
// process's few nearest ancestors (the hook's own programs and a hook manager's runner stand
// between). None, and the record left as it stands, when it is another run's (one git aborted,
// or a commit under way beside a process that is no hook of it), names no run or cannot be
// read; the gate of the next commit removes it.
std::optional<GateRecord> take_gate_record(const fs::path& repo_root);

// Removes the record when it still names `diff_hash`: the attestation it verified has been
// filed by a road other than the commit's own hook (one killed before it ran).
void forget_gate_record(const fs::path& repo_root, std::string_view diff_hash);

// Whether `commit`, just made, is the commit the gate let through: HEAD moved off the recorded
// head within GATE_RECORD_LIFETIME of the record, and either its tree is the very tree the gate
// was handed (a commit, or an amend at a rebase's stop) or, while git's sequencer is not
// replaying commits of its own, its first parent is the recorded head (a later pre-commit step
// restaged files).
bool gate_let_through(const fs::path& repo_root, const GateRecord& record,
                      const std::string& commit);

}  // namespace tavrin::commits
