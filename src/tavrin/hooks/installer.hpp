#pragma once
// The hook installer's two whole-repository operations: wiring a repository in one call (both
// git blocks, then the agents' repository and user-level rows), and the repair that puts every
// hook of a set-up repository back at each session start. The parts they are made of live in
// installer_git (git hooks), installer_agents (agent rows) and installer_entire (clean-up).

#include <filesystem>
#include <string_view>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/installer_git.hpp"

namespace tavrin::installer {

// Installs the pre-commit and post-commit blocks (an empty command skips its block; `tracked`
// as install_git_blocks takes it), then, each in its own best-effort span, the agents'
// repository rows and, when agents are named, their user-level rows. Reports the two git
// blocks; errors of the git installs (a hooks directory that cannot be made, a hook that is not
// UTF-8) reach the caller before any agent row.
HooksInstallResult install_hooks(const fs::path& repo_path,
                                 std::string_view pre_commit_command = "",
                                 std::string_view post_commit_command = "",
                                 const std::vector<std::string>& agents = {},
                                 TrackedHook tracked = TrackedHook::rewrite);

// Puts back the agents' rows and both git blocks of a repository that has a local
// configuration (the opt-in). Where .git exists, an earlier version's block is brought to this
// version's form, and a missing block is put in where both hook scripts exist (the sign that
// setup ran here) or the copy it runs lies beside the hooks, with the copies of the scripts the
// blocks run beside the hooks put back or given this version's text; the scripts themselves, and
// a hook file git tracks, are never written. A hook that Entire chained through its
// ".pre-entire" backup is left alone, the block in the backup only brought up to date. `agents`
// falls back to the list of `config`, the repository's configuration as the caller read it.
// Offline; never raises an ordinary error; logs at DEBUG only.
void heal_hooks(const fs::path& repo_root, const local_config::LocalConfig& config,
                const std::vector<std::string>& agents = {});

namespace detail {

// Whether Entire moved the hook's block into "<hook>.pre-entire" (a regular file holding
// `marker`) and left a live hook that runs that backup. Throws DecodeError for a file that is not
// UTF-8; I/O failures, a missing live hook included, give false.
bool chained_via_entire_backup(const fs::path& repo_root, const fs::path& hook_path,
                               std::string_view marker);

}  // namespace detail
}  // namespace tavrin::installer
