#pragma once
// The tool's marked blocks in a repository's git hooks: where the hooks live, how a hook file is
// written, the pre-commit and post-commit installs and the removal of the blocks.
//
// A block is a marker comment line followed by exactly one command line. Hook files are shared
// with the user, hook managers and other tools, so every write keeps their lines, goes through a
// temporary file and a rename under one lock per repository, and happens only when the text
// changes; a hook that git could not run the block in (not a shell script, or a link out of the
// working tree) is left alone and reported as failed. A block runs this version's text of its
// script, never one a repository commits: from a copy the tool keeps beside the hooks where the
// hooks folder lies outside the working tree (installer_script_copies), else, or where that copy
// is missing, through the installed tool, which carries the texts itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/outcome.hpp"

namespace tavrin::installer {

namespace fs = std::filesystem;

inline constexpr std::string_view TAVRIN_MARKER = "# tavrin-precommit-hook";
inline constexpr std::string_view TAVRIN_POST_COMMIT_MARKER = "# tavrin-post-commit-hook";
// The commands callers pass for the two blocks: the installed tool runs its own text of the gate
// and of the capture (git_hook_runner), whatever scripts the repository carries. The blocks run
// them, or the copy beside the hooks, as pre_commit_line and post_commit_line say.
inline constexpr std::string_view PRE_COMMIT_COMMAND = "tavrin hook pre-commit";
inline constexpr std::string_view POST_COMMIT_COMMAND = "tavrin hook post-commit";

enum class InstallStatus { INSTALLED, UPDATED, ADDED_TO_EXISTING, FAILED, SKIPPED };

// "installed", "updated", "added_to_existing", "failed", "skipped": what callers compare.
std::string_view status_value(InstallStatus status);

struct HookInstallResult {
    InstallStatus status;
    std::string message;
    // The hook file for the three successful outcomes; none for FAILED and SKIPPED.
    std::optional<fs::path> hook_path;
};

struct HooksInstallResult {
    HookInstallResult pre_commit;
    HookInstallResult post_commit;
};

// Both blocks as one outcome for a step line: installed when each block is in its hook, else the
// first block's failure or skip with its message.
outcome::Outcome git_blocks_outcome(const HooksInstallResult& result);

// The directory git runs this repository's hooks from: git's own answer for the working tree
// at `repo_path` (core.hooksPath honoured, the common directory of a linked worktree or the
// module directory of a submodule), else "<repo_path>/.git/hooks" when git cannot answer in
// time. For husky's generated `.husky/_` it is `.husky`, whose files husky's runner calls. The
// directory need not exist.
fs::path resolve_hooks_dir(const fs::path& repo_path);

// What git's hooks setting means for this repository.
struct HooksFolder {
    fs::path dir;  // as resolve_hooks_dir answers
    // core.hooksPath is set and empty: git runs no hooks, so none is written.
    bool disabled = false;
    // The folder lies outside the working tree and the git directory (a user's global setting or
    // any folder of its own): other repositories run its hooks too.
    bool shared = false;
    // The folder lies in the working tree, outside the git directory (husky's `.husky`, a
    // committed `.githooks`): its hooks may be files the repository commits.
    bool in_work_tree = false;
};
HooksFolder hooks_folder(const fs::path& repo_path);

// Whether the tool keeps its copies of the scripts beside the hooks of `folder`, for the blocks
// to run: in a folder outside the working tree, which no clone carries. A copy in the working
// tree would be an untracked file there, or stand where the repository's own text could.
bool takes_script_copies(const HooksFolder& folder);

// Replaces the file at `path` with `content` (UTF-8, bytes written as given: no line-end
// translation) through a temporary file and a rename, so no reader sees a half-written file.
// With `working_tree`, a path inside that tree (outside its .git) is written through the tree's
// files and never through a link (repository_files::LeftAlone, said once); elsewhere a link is
// followed and its target replaced. Errors are std::filesystem errors.
void write_shell_script(const fs::path& path, std::string_view content,
                        const std::optional<fs::path>& working_tree = std::nullopt);

// Sets the file's permission bits to exactly 0755, reached as write_shell_script reaches it.
// Errors are std::filesystem errors.
void make_executable(const fs::path& path,
                     const std::optional<fs::path>& working_tree = std::nullopt);

// Whether a hook without its block gets one, or only a block that is there is brought up to
// date.
enum class MissingBlock { add, leave };

// Which file of a hook holds the block: the hook itself, or the "<hook>.pre-entire" backup
// Entire moved the hook's text into and runs from the live hook it wrote in its place.
enum class HookFile { live, entire_backup };

// Whether a hook file that git tracks (a committed `.husky/pre-commit`) may be changed. Such a
// file is the team's: only an explicit set-up rewrites it, while the repair and the wiring that
// run unasked leave it as it is (SKIPPED, saying why) and change only the hooks of this clone.
enum class TrackedHook { rewrite, leave };

struct BlockOptions {
    MissingBlock missing = MissingBlock::add;
    // With HookFile::entire_backup the block in Entire's backup is the one written.
    HookFile file = HookFile::live;
    TrackedHook tracked = TrackedHook::rewrite;
};

// The pre-commit block's command line in the hooks folder `folder`: `command` guarded so that
// the hook stops with its status when it fails, and goes on to its next step when it passes. For
// the tool's command (PRE_COMMIT_COMMAND), where the folder takes script copies and the gate's
// copy is a regular file there (found from the hook's own path, which git runs it by) and bash
// is on the search path, bash runs the copy with git's arguments; else the tool runs its own
// text where `tavrin` is on the search path; where neither is there, the block prints the two
// lines that say the tool is missing and how to install it, and lets the commit through. A tool
// too old to know the command (its run ends with the usage status 2 and `tavrin hook --check`
// fails) gets one line saying so and to upgrade it, and the commit goes ahead; the gate's own 2
// stands. In a `shared` folder the block acts only where `.tavrin/.platform/config.yaml` exists
// and lets every other repository's commit through untouched. The one place that chooses a
// block's line from where its folder lies.
std::string pre_commit_line(std::string_view command, const HooksFolder& folder);

// The post-commit block's command line: `command` unguarded, running the capture's copy, the
// tool or neither, and acting in a shared folder, as in pre_commit_line; a tool too old to know
// the command gets one line and git goes on (the next sync records the commit).
std::string post_commit_line(std::string_view command, const HooksFolder& folder);

// Whether every block of `marker` in the hook text `text` (line ends CR LF or LF) holds `line`
// under its marker: false for a block of another command line, such as an earlier version's
// that ran a script of the repository.
bool blocks_hold(std::string_view text, std::string_view marker, std::string_view line);

// Installs or updates the pre-commit block running `command` (PRE_COMMIT_COMMAND), guarded so
// that the hook stops with the command's status when it fails (pre_commit_line). The block goes
// ahead of the hook's first command. With MissingBlock::leave a hook without the block is left
// as it is (SKIPPED), and so, with TrackedHook::leave, is a hook git tracks that would change.
// Where the block of the tool's command is in place and its folder takes script copies, the
// gate's copy is written beside the hook unless it holds this version's text (a copy that cannot
// be written leaves the block running the tool).
// Throws when the hooks directory cannot be created and DecodeError for a hook that is not
// UTF-8; other I/O failures come back as FAILED.
HookInstallResult install_hook(const fs::path& repo_path, std::string_view command = "",
                               const BlockOptions& options = {});

// Installs or updates the post-commit block running `command` (POST_COMMIT_COMMAND) unguarded,
// after everything the hook already does (before its final exit or exec), with the capture's
// copy beside it. Errors, `options` and the copy as for install_hook.
HookInstallResult install_post_commit_hook(const fs::path& repo_path, std::string_view command = "",
                                           const BlockOptions& options = {});

// install_hook and install_post_commit_hook in one step that asks git for the hooks directory
// once. Errors as for install_hook; the pre-commit block's stop the post-commit install.
HooksInstallResult install_git_blocks(const fs::path& repo_path,
                                      std::string_view pre_commit_command,
                                      std::string_view post_commit_command,
                                      TrackedHook tracked = TrackedHook::rewrite);

// Whether the pre-commit hook's text mentions the pre-commit block; false when the hook is
// missing or unreadable. Throws DecodeError for a hook that is not UTF-8.
bool is_tavrin_installed(const fs::path& repo_path);

// The setting of the repository's own git configuration (never part of a clone) that holds when
// a block was first added to this repository's hooks (UTC "%Y-%m-%dT%H:%M:%SZ"): every commit
// made since may be one that no hook recorded. Stamped by the first install that adds a block,
// kept by later ones, and cleared by remove_hooks.
inline constexpr std::string_view HOOKS_INSTALLED_AT_SETTING = "tavrin.hooksInstalledAt";

// The stamp's text; none when there is none or git cannot answer.
std::optional<std::string> hooks_installed_at(const fs::path& repo_path);

// Strips both blocks from the hooks and from the ".pre-entire" backups beside them, deleting a
// file left with nothing but blank and "#!" lines, removes the script copies beside them, and
// clears the install stamp. I/O failures skip the file; a hook that is not UTF-8 throws
// DecodeError and ends the removal.
void remove_hooks(const fs::path& repo_path);

namespace detail {

// Strips the blocks of `marker` from one hook file; true when the file was rewritten or its
// deletion attempted.
bool remove_marked_block(const fs::path& repo_path, const fs::path& hook_path,
                         std::string_view marker);

// The hooks folder and the path whose sidecar lock serialises the tool's writers of this
// repository's hook files: inside git's common directory when git answered, so that no lock
// file shows up in a hooks folder kept in the working tree.
struct HooksLocation : HooksFolder {
    fs::path lock_key;
};
HooksLocation locate_hooks(const fs::path& repo_path);

// Runs `block` holding the hooks lock of `where` when its directory exists; the lock never
// creates a directory, so a folder that is no repository does not become one.
void with_hooks_lock(const HooksLocation& where, const std::function<void()>& block);

// Gives the hook `text` (written only when it differs from the file's bytes `current`) and the
// executable mode; both steps refuse a link out of the working tree `repo_path`.
void write_hook(const fs::path& repo_path, const fs::path& hook_path, std::string_view current,
                std::string_view text);

// Whether a hook line is a command: not blank and not a comment.
bool is_command_line(std::string_view line);

// Whether this hook line ends the script, so that nothing after it runs: `exit`, `exec`
// replacing the shell with a command (an `exec` of redirections alone does not), or the line by
// which husky 9's hook stubs source its runner `h`, which always exits.
bool ends_script(std::string_view line);

// The interpreter of a hook whose first line is "#!" and names something other than a POSIX
// shell ("node", "python3"); none for shell scripts and hooks without that line, which git
// runs with the shell.
std::optional<std::string> foreign_interpreter(std::string_view text);

}  // namespace detail

}  // namespace tavrin::installer
