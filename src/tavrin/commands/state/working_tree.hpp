#pragma once
// What the state views ask git about a repository's working tree: the changed files with or
// without their status letters, the uncommitted or staged diff text, and the repository form of
// a path. Every query is fail-open: a git that cannot start, or a folder that is no repository,
// gives an empty list, an empty status map or none. Git runs in the repository root with no time
// limit and its exit status unread; path lists are read with core.quotePath off, so a
// non-ASCII path reads as the map writes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::working_tree {

// Repository path to "M" (modified, renamed, copied, any other status), "A" (added or
// untracked) or "D" (deleted), in git's diff order and then the untracked files.
using StatusMap = Map;

// Paths that differ from HEAD (staged or not) and untracked files, sorted by code point.
std::vector<std::string> get_uncommitted_files(const std::filesystem::path& repo_root);
StatusMap get_uncommitted_files_with_status(const std::filesystem::path& repo_root);
// Staged paths only; untracked files are never staged.
StatusMap get_staged_files_with_status(const std::filesystem::path& repo_root);
// The diff text against HEAD, or of the index, with CR LF read as LF and trimmed; none when
// empty or git could not run.
std::optional<std::string> get_uncommitted_diff(const std::filesystem::path& repo_root);
std::optional<std::string> get_staged_diff(const std::filesystem::path& repo_root);

// `filepath` relative to `repo_root` when it is absolute and under it (compared lexically),
// lexically normalised, with "/" separators; "." when nothing remains. A relative path is
// taken as relative to the root already; an absolute path elsewhere stays absolute.
std::string normalize_filepath(std::string_view filepath, const std::filesystem::path& repo_root);

namespace detail {

// The lines git prints for `args` in `cwd`, line ends normalised and the whole output trimmed;
// empty when git could not run.
std::vector<std::string> git_lines(const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd);
// The status map of `git diff --name-status <ref...>`, with untracked files as "A" on request.
StatusMap files_with_status(const std::filesystem::path& repo_root,
                            const std::vector<std::string>& ref, bool include_untracked);

}  // namespace detail
}  // namespace tavrin::working_tree
