#include "tavrin/hooks/installer.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::installer {
namespace {

constexpr std::string_view GATE_SCRIPT = "scripts/tavrin-attestation-check.sh";
constexpr std::string_view CAPTURE_SCRIPT = "scripts/tavrin-post-commit-upload.sh";

void heal(const fs::path& repo_root, const local_config::LocalConfig& config,
          const std::vector<std::string>& agents) {
    if (!local_config::local_config_exists(repo_root)) return;
    const std::vector<std::string> names = agents.empty() ? config.agents() : agents;
    detail::install_session_start_hook(repo_root, names);
    if (!names.empty()) install_user_session_start_hooks(names);
    // Both scripts, or neither block: the repair never writes the scripts themselves.
    if (!file_status::entry_exists(repo_root / ".git") ||
        !file_status::exists_at(repo_root / GATE_SCRIPT) ||
        !file_status::exists_at(repo_root / CAPTURE_SCRIPT))
        return;
    const fs::path hooks_dir = resolve_hooks_dir(repo_root);
    if (!detail::chained_via_entire_backup(repo_root, hooks_dir / "pre-commit", TAVRIN_MARKER))
        install_hook(repo_root, PRE_COMMIT_COMMAND);
    if (!detail::chained_via_entire_backup(repo_root, hooks_dir / "post-commit",
                                           TAVRIN_POST_COMMIT_MARKER))
        install_post_commit_hook(repo_root, POST_COMMIT_COMMAND);
}

}  // namespace

HooksInstallResult install_hooks(const fs::path& repo_path, std::string_view pre_commit_command,
                                 std::string_view post_commit_command,
                                 const std::vector<std::string>& agents) {
    const HooksInstallResult result =
        install_git_blocks(repo_path, pre_commit_command, post_commit_command);
    best_effort::run("agent session-start hooks", [&] {
        detail::install_session_start_hook(repo_path, agents);
        if (agents.empty()) return;
        best_effort::run("tavrin user-level session-start hooks",
                         [&] { install_user_session_start_hooks(agents); });
    });
    return result;
}

void heal_hooks(const fs::path& repo_root, const local_config::LocalConfig& config,
                const std::vector<std::string>& agents) {
    best_effort::guarded(
        [&] { heal(repo_root, config, agents); },
        [](const std::exception& error) {
            log::debug("hook heal skipped (best-effort)\n" + best_effort::error_details(error));
        });
}

namespace detail {

bool chained_via_entire_backup(const fs::path& repo_root, const fs::path& hook_path,
                               std::string_view marker) {
    const fs::path backup =
        hook_path.parent_path() / (hook_path.filename().string() + ".pre-entire");
    try {
        if (!fs::is_regular_file(backup)) return false;
        const auto backup_text = read_utf8(backup, repo_root, TreeLinks::none);
        if (!backup_text || backup_text->find(marker) == std::string::npos) return false;
        const auto live_text = read_utf8(hook_path, repo_root, TreeLinks::none);
        return live_text && live_text->find(backup.filename().string()) != std::string::npos;
    } catch (const std::system_error& error) {
        best_effort::report("Reading the hook's Entire backup " + backup.string(), error,
                            {.audible = false});
        return false;
    }
}

}  // namespace detail
}  // namespace tavrin::installer
