/*
 * Puts the hook scripts and ignore entries in a repository, and in a separate call its hook
 * blocks, by handing each step to its own module and gathering the file results in one HookFiles.
 */
#include "tavrin/hooks/repository_install.hpp"

#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/hooks/installer.hpp"

namespace tavrin::repository_install {

HookFiles install_hook_files(const repository_files::RepositoryFiles& repo_files,
                             hook_script_files::Policy policy) {
    const fs::path& repo_root = repo_files.root();
    hook_script_files::Scripts scripts = hook_script_files::put_scripts(repo_files, policy);
    // Moves the three lists out of `scripts`, which must not be read after this.
    HookFiles files{.left_alone = std::move(scripts.left_alone),
                    .written = std::move(scripts.written),
                    .created = std::move(scripts.created)};
    auto added =
        gitignore_entries::ensure_gitignore(repo_root, gitignore_entries::TAVRIN_GITIGNORE_ENTRIES);
    // An empty list still counts as success; only a missing result puts .gitignore in
    // `left_alone`, after any scripts refused earlier.
    if (added)
        files.ignore_entries_added = std::move(*added);
    else
        files.left_alone.push_back(repo_root / ".gitignore");
    return files;
}

installer::HooksInstallResult install_hook_blocks(const fs::path& repo_root,
                                                  const std::vector<std::string>& agents,
                                                  installer::TrackedHook tracked) {
    return installer::install_hooks(repo_root, installer::PRE_COMMIT_COMMAND,
                                    installer::POST_COMMIT_COMMAND, agents, tracked);
}

}  // namespace tavrin::repository_install
