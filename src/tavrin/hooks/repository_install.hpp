#pragma once
// What a repository gets for its git hooks, whether setup or the workspace wiring installs it:
// the two hook scripts (written and made executable), the ignore entries, and the marked git
// hook blocks that run the scripts. The callers differ only in what an existing script gets.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/hooks/installer_git.hpp"

namespace tavrin::repository_install {

namespace fs = std::filesystem;

// What happens to a hook script that is already there.
enum class ExistingScript {
    replace,  // rewritten: setup puts the current script back, local edits included
    keep,     // left as it is, a dangling link included: the scripts travel with the repository
};

// Called with the path of each script written.
using ScriptWritten = std::function<void(const fs::path&)>;

// What install_hook_files did.
struct HookFiles {
    std::vector<std::string> ignore_entries_added;
    // The scripts and the .gitignore left alone, each refusal said once: a link on the way to
    // the file or in its place, or no regular file.
    std::vector<fs::path> left_alone;
};

// Creates `scripts/` under `repo_root` when missing, writes the pre-commit gate and the
// post-commit script there as `existing` says, then appends the missing ignore entries to
// `.gitignore`. A file left alone skips itself only. Any other error ends it and reaches the
// caller, with what was written so far left in place.
HookFiles install_hook_files(const fs::path& repo_root, ExistingScript existing,
                             const ScriptWritten& written = {});

// The pre-commit and post-commit blocks that run the scripts, then the repository and
// user-level hook rows of `agents` (installer::install_hooks).
installer::HooksInstallResult install_hook_blocks(const fs::path& repo_root,
                                                  const std::vector<std::string>& agents);

}  // namespace tavrin::repository_install
