#pragma once
// Read-only git access for one repository: three tools that report in a ToolResult (git's own
// status, log and diff text) and three helpers that answer with a value or nothing. The
// repository is the one containing `repo_root` (searched upwards); nothing is kept between
// calls, and no git failure escapes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/tools/tool_result.hpp"

namespace tavrin::git_tools {

using tool_result::ToolResult;

// The failure text of every tool when no repository contains `repo_root`.
inline constexpr std::string_view NOT_A_GIT_REPOSITORY = "Not a git repository";

// `git status`, run in the repository's top-level directory.
ToolResult git_status(const std::filesystem::path& repo_root);
// `git log -<n> --oneline`.
ToolResult git_log(const std::filesystem::path& repo_root, std::int64_t n = 5);
// `git diff --end-of-options <base> <head>`: both are taken as revisions only, never options.
ToolResult get_diff(const std::filesystem::path& repo_root, std::string_view base,
                    std::string_view head);

// The URL of the remote "origin" exactly as the configuration spells it (no insteadOf
// rewriting, user information kept); none without such a remote or outside a repository.
std::optional<std::string> get_remote_url(const std::filesystem::path& repo_root);
bool is_git_repo(const std::filesystem::path& repo_root);
// The branch HEAD names ("main", "feature/x"), even before its first commit; none when HEAD
// is detached or outside a repository.
std::optional<std::string> get_current_branch(const std::filesystem::path& repo_root);

// git's standard output for `args`, run in `cwd` with the repository variables removed and
// standard error dropped, whatever its exit status (outside a repository git prints nothing,
// so callers read an empty answer). None when git cannot be started, is killed, or runs past
// `timeout` (zero: no limit).
std::optional<std::string> git_stdout(const std::filesystem::path& cwd,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout = {});

}  // namespace tavrin::git_tools
