#include "tavrin/hooks/repository_install.hpp"

#include <string_view>

#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::repository_install {
namespace {

// A script reached through a link, or that is no regular file, is left alone (the refusal said
// once) and the rest of the install goes on. False when it was.
bool install_script(const fs::path& repo_root, std::string_view name, std::string_view content,
                    ExistingScript existing, const ScriptWritten& written) {
    const fs::path path = repo_root / "scripts" / name;
    if (!installer::usable_in_tree(path, repo_root, installer::TreeLinks::none)) return false;
    if (existing == ExistingScript::keep && file_status::entry_exists(path)) return true;
    try {
        installer::write_shell_script(path, content, repo_root);
        installer::make_executable(path, repo_root);
    } catch (const repository_files::LeftAlone&) {
        return false;
    }
    if (written) written(path);
    return true;
}

}  // namespace

HookFiles install_hook_files(const fs::path& repo_root, ExistingScript existing,
                             const ScriptWritten& written) {
    // A "scripts" that cannot be a folder (a link) shows at each script's write.
    const repository_files::RepositoryFiles tree(repo_root);
    if (!tree.folder_refusal(repo_root / "scripts")) (void)tree.make_folder(repo_root / "scripts");
    HookFiles files;
    const std::pair<std::string_view, std::string> scripts[] = {
        {"tavrin-attestation-check.sh", hook_scripts::attestation_pre_commit_script()},
        {"tavrin-post-commit-upload.sh", hook_scripts::post_commit_upload_script()},
    };
    for (const auto& [name, content] : scripts)
        if (!install_script(repo_root, name, content, existing, written))
            files.left_alone.push_back(repo_root / "scripts" / name);
    auto added =
        gitignore_entries::ensure_gitignore(repo_root, gitignore_entries::TAVRIN_GITIGNORE_ENTRIES);
    if (added)
        files.ignore_entries_added = std::move(*added);
    else
        files.left_alone.push_back(repo_root / ".gitignore");
    return files;
}

installer::HooksInstallResult install_hook_blocks(const fs::path& repo_root,
                                                  const std::vector<std::string>& agents) {
    return installer::install_hooks(repo_root, installer::PRE_COMMIT_COMMAND,
                                    installer::POST_COMMIT_COMMAND, agents);
}

}  // namespace tavrin::repository_install
