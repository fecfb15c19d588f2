#pragma once
// Which repository am I in: the nearest folder holding a ".git" entry, found without running git.

#include <filesystem>
#include <optional>

namespace tavrin::repository_root {

namespace fs = std::filesystem;

// The nearest directory at or above the working directory holding a ".git" entry (a directory,
// or a file as in worktrees and submodules); none outside every repository. Runs no git.
std::optional<fs::path> find_repo_root();
// The same from `start`, taken as given (not made absolute, links not followed).
std::optional<fs::path> find_repo_root(const fs::path& start);
// The same; outside a repository it raises errors::CommandError "Not in a git repository".
fs::path get_repo_root();

}  // namespace tavrin::repository_root
