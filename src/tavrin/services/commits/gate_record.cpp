// The gate's one-shot record in git's own folder, and whether the commit just made is the one
// the gate let through.

#include "tavrin/services/commits/gate_record.hpp"

#include <unistd.h>

#include <limits>
#include <system_error>
#include <vector>

#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/process_status.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::commits {
namespace {

// The record is a few short lines; anything longer is no record of the gate's.
constexpr std::size_t GATE_RECORD_MAX_BYTES = 1024;

// What git's sequencer leaves in the git folder while it makes commits of its own: a rebase
// (either backend, `pull --rebase` and `--autostash` included), `git am`, a cherry-pick or
// revert, and the list of commits such a pick works through.
constexpr std::string_view SEQUENCER_ENTRIES[] = {"rebase-merge", "rebase-apply",
                                                  "CHERRY_PICK_HEAD", "REVERT_HEAD", "sequencer"};

// How far above a commit hook's process the `git` that runs the hook may stand: this tool, the
// capture's bash, the hook file's shell, and a hook manager's runner or two between git and the
// hook file.
constexpr int HOOK_PROCESS_DEPTH = 6;

std::optional<fs::path> record_path(const fs::path& repo_root) {
    const auto directory = git_directory(repo_root);
    if (!directory) return std::nullopt;
    return *directory / hook_scripts::GATE_RECORD_NAME;
}

std::optional<GateRecord> parse_record(std::string_view content) {
    GateRecord record;
    std::optional<std::int64_t> time;
    std::optional<std::int64_t> process;
    for (std::string_view line : text::splitlines(content)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = text::strip(line.substr(colon + 1));
        if (key == "staged_diff_hash") record.diff_hash = value;
        if (key == "tree") record.tree = value;
        if (key == "head") record.head = value;
        if (key == "time") time = text::whole_number(value);
        if (key == "git_process") process = text::whole_number(value);
    }
    if (record.diff_hash.empty() || record.tree.empty() || !time) return std::nullopt;
    record.time = *time;
    if (process && *process > 0 && *process <= std::numeric_limits<pid_t>::max())
        record.git_process = static_cast<pid_t>(*process);
    return record;
}

std::optional<GateRecord> read_at(const fs::path& file) {
    const auto content = bounded_file::read(file, GATE_RECORD_MAX_BYTES);
    if (!content) return std::nullopt;
    return parse_record(*content);
}

void remove_at(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Whether this process runs within the `git` process `run`: it is one of the few nearest
// ancestors. The walk stops at the first process, which adopts whatever lost its parent.
bool runs_within(pid_t run) {
    if (run <= 1) return false;
    pid_t at = ::getpid();
    for (int level = 0; level < HOOK_PROCESS_DEPTH; ++level) {
        const auto parent = process_status::parent_process(at);
        if (!parent) return false;
        if (*parent == run) return true;
        if (*parent <= 1) return false;
        at = *parent;
    }
    return false;
}

// Whether git's sequencer is in the middle of making commits in this repository (a rebase, a
// cherry-pick or revert, `git am`): the commits it makes then were never checked by the gate.
bool sequencer_at_work(const fs::path& repo_root) {
    const auto directory = git_directory(repo_root);
    if (!directory) return false;
    std::error_code error;
    for (std::string_view entry : SEQUENCER_ENTRIES)
        if (fs::exists(*directory / entry, error)) return true;
    return false;
}

// What the gate's rule asks of a commit, read from the commit object itself (no configuration
// of git's changes how it reads): its tree, its first parent (empty for a root commit) and the
// time it was committed.
struct CommitShape {
    std::string tree;
    std::string first_parent;
    std::int64_t committed = 0;
};

std::optional<CommitShape> shape_of(const fs::path& repo_root, const std::string& commit) {
    const auto object = git_output(repo_root, {"cat-file", "commit", commit});
    if (!object) return std::nullopt;
    CommitShape shape;
    std::optional<std::int64_t> committed;
    for (std::string_view line : text::splitlines(*object)) {
        if (line.empty()) break;  // the headers end where the message begins
        const std::size_t space = line.find(' ');
        const std::string_view header = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (header == "tree") shape.tree = value;
        if (header == "parent" && shape.first_parent.empty()) shape.first_parent = value;
        // "committer <name> <email> <seconds> <zone>"
        if (header == "committer") {
            const auto words = text::split_whitespace(value);
            if (words.size() >= 2) committed = text::whole_number(words[words.size() - 2]);
        }
    }
    if (shape.tree.empty() || !committed) return std::nullopt;
    shape.committed = *committed;
    return shape;
}

}  // namespace

std::optional<GateRecord> read_gate_record(const fs::path& repo_root) {
    const auto file = record_path(repo_root);
    return file ? read_at(*file) : std::nullopt;
}

std::optional<GateRecord> take_gate_record(const fs::path& repo_root) {
    const auto file = record_path(repo_root);
    if (!file) return std::nullopt;
    auto record = read_at(*file);
    if (!record || !runs_within(record->git_process)) return std::nullopt;
    remove_at(*file);
    return record;
}

void forget_gate_record(const fs::path& repo_root, std::string_view diff_hash) {
    const auto file = record_path(repo_root);
    if (!file) return;
    if (const auto record = read_at(*file); record && record->diff_hash == diff_hash)
        remove_at(*file);
}

bool gate_let_through(const fs::path& repo_root, const GateRecord& record,
                      const std::string& commit) {
    if (commit == record.head) return false;
    const auto made = shape_of(repo_root, commit);
    if (!made || made->committed - record.time > GATE_RECORD_LIFETIME.count()) return false;
    if (made->tree == record.tree) return true;
    return !sequencer_at_work(repo_root) && made->first_parent == record.head;
}

}  // namespace tavrin::commits
