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

// Installs the pre-commit and post-commit blocks (an empty command skips its block; `missing`
// as install_git_blocks takes it), then, each in its own best-effort span, the agents'
// repository rows and, when agents are named, their user-level rows. Reports the two git
// blocks; errors of the git installs (a hooks directory that cannot be made, a hook that is not
// UTF-8) reach the caller before any agent row.
HooksInstallResult install_hooks(const fs::path& repo_path,
                                 std::string_view pre_commit_command = "",
                                 std::string_view post_commit_command = "",
                                 const std::vector<std::string>& agents = {},
                                 MissingBlock missing = MissingBlock::add);

// Puts back the agents' rows and both git blocks of a repository that has a local
// configuration (the opt-in). Where .git and a hook script exist, each script there that holds
// other text than this version writes is rewritten (a link left alone), with one warning each;
// the blocks are added only when both scripts hold this version's text, and otherwise only
// blocks already there are rewritten into the checked form. A hook that Entire chained through
// its ".pre-entire" backup is left alone, the block in the backup only brought up to date. `agents`
// falls back to the list of `config`, the repository's configuration as the caller read it.
// Offline; never raises an ordinary error; logs at DEBUG only, but for the rewritten scripts.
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
