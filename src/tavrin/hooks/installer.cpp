#include "tavrin/hooks/installer.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/hooks/installer_script_copies.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::installer {
namespace {

// Whether a missing block of the hook that runs `script_path` is put in: where both scripts
// exist (the sign that setup ran here), or where the copy the block runs lies beside the hooks,
// which only this machine's tool writes.
bool adds_missing_block(const HooksFolder& folder, bool scripts_exist,
                        std::string_view script_path) {
    if (scripts_exist) return true;
    if (!takes_script_copies(folder)) return false;
    const CopyState copy = script_copy_state(folder.dir, script_path);
    return copy == CopyState::current || copy == CopyState::other_text;
}

// The blocks of both hooks, put back in this clone's hook files: a hook that Entire chained
// through its backup is left alone and the block in the backup, which that hook runs, brought up
// to date (none is added there); a hook file git tracks is the repository's and stays as it is.
// An earlier version's block is brought to this form even where the scripts are missing.
void heal_git_hooks(const fs::path& repo_root) {
    if (!file_status::entry_exists(repo_root / ".git")) return;
    const bool scripts_exist =
        file_status::entry_exists(repo_root / hook_scripts::GATE_SCRIPT_PATH) &&
        file_status::entry_exists(repo_root / hook_scripts::CAPTURE_SCRIPT_PATH);
    const HooksFolder folder = hooks_folder(repo_root);
    const auto options = [&](std::string_view hook, std::string_view marker,
                             std::string_view script_path) -> BlockOptions {
        if (detail::chained_via_entire_backup(repo_root, folder.dir / hook, marker))
            return {.missing = MissingBlock::leave,
                    .file = HookFile::entire_backup,
                    .tracked = TrackedHook::leave};
        return {.missing = adds_missing_block(folder, scripts_exist, script_path)
                               ? MissingBlock::add
                               : MissingBlock::leave,
                .tracked = TrackedHook::leave};
    };
    install_hook(repo_root, PRE_COMMIT_COMMAND,
                 options("pre-commit", TAVRIN_MARKER, hook_scripts::GATE_SCRIPT_PATH));
    install_post_commit_hook(
        repo_root, POST_COMMIT_COMMAND,
        options("post-commit", TAVRIN_POST_COMMIT_MARKER, hook_scripts::CAPTURE_SCRIPT_PATH));
}

void heal(const fs::path& repo_root, const local_config::LocalConfig& config,
          const std::vector<std::string>& agents) {
    if (!local_config::local_config_exists(repo_root)) return;
    const std::vector<std::string> names = agents.empty() ? config.agents() : agents;
    detail::install_session_start_hook(repo_root, names);
    if (!names.empty()) install_user_session_start_hooks(names);
    heal_git_hooks(repo_root);
}

}  // namespace

HooksInstallResult install_hooks(const fs::path& repo_path, std::string_view pre_commit_command,
                                 std::string_view post_commit_command,
                                 const std::vector<std::string>& agents, TrackedHook tracked) {
    const HooksInstallResult result =
        install_git_blocks(repo_path, pre_commit_command, post_commit_command, tracked);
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
