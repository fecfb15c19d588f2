#pragma once
// What a repository gets for its git hooks, whether setup or the workspace wiring installs it:
// the two hook scripts (written and made executable), the ignore entries, and the marked git
// hook blocks, which run the installed tool's own texts (with the copies of them the blocks of
// git's own hooks folder run). The callers differ in what an existing script and a hook file git
// tracks get: an explicit set-up rewrites them, the wiring leaves them.

#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/hooks/hook_script_files.hpp"
#include "tavrin/hooks/installer_git.hpp"

namespace tavrin::repository_install {

namespace fs = std::filesystem;

// What install_hook_files did.
struct HookFiles {
    std::vector<std::string> ignore_entries_added;
    // The scripts and the .gitignore left alone, each refusal said once: a link on the way to
    // the file or in its place, or no regular file.
    std::vector<fs::path> left_alone;
    // The scripts written, in the order of the two, and those of them that were missing (the
    // rest held other text and were rewritten).
    std::vector<fs::path> written;
    std::vector<fs::path> created;
};

// Writes the pre-commit gate and the post-commit script under `scripts/` of the repository of
// `repo_files` as `policy` says
// (hook_script_files), then appends the missing ignore entries to `.gitignore`. A file left
// alone skips itself only. Any other error ends it and reaches the caller, with what was written
// so far left in place.
HookFiles install_hook_files(const repository_files::RepositoryFiles& repo_files,
                             hook_script_files::Policy policy);

// The pre-commit and post-commit blocks, then the repository and user-level hook rows of
// `agents` (installer::install_hooks); a hook file git tracks is changed only as `tracked` says.
installer::HooksInstallResult install_hook_blocks(const fs::path& repo_root,
                                                  const std::vector<std::string>& agents,
                                                  installer::TrackedHook tracked);

}  // namespace tavrin::repository_install
