#include "tavrin/hooks/repository_install.hpp"

#include <string_view>

#include "tavrin/core/gitignore_entries.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::repository_install {
namespace {

void install_script(const fs::path& repo_root, std::string_view name, std::string_view content,
                    ExistingScript existing, const ScriptWritten& written) {
    const fs::path path = repo_root / "scripts" / name;
    if (existing == ExistingScript::keep && file_status::entry_exists(path)) return;
    installer::write_shell_script(path, content, repo_root);
    installer::make_executable(path, repo_root);
    if (written) written(path);
}

}  // namespace

std::vector<std::string> install_hook_files(const fs::path& repo_root, ExistingScript existing,
                                            const ScriptWritten& written) {
    fs::create_directory(repo_root / "scripts");
    install_script(repo_root, "tavrin-attestation-check.sh",
                   hook_scripts::attestation_pre_commit_script(), existing, written);
    install_script(repo_root, "tavrin-post-commit-upload.sh",
                   hook_scripts::post_commit_upload_script(), existing, written);
    return gitignore_entries::ensure_gitignore(repo_root,
                                               gitignore_entries::TAVRIN_GITIGNORE_ENTRIES);
}

installer::HooksInstallResult install_hook_blocks(const fs::path& repo_root,
                                                  const std::vector<std::string>& agents) {
    return installer::install_hooks(repo_root, installer::PRE_COMMIT_COMMAND,
                                    installer::POST_COMMIT_COMMAND, agents);
}

}  // namespace tavrin::repository_install
