#pragma once
// The search tool for an agent: lines matching a regular expression in one file, or in every
// eligible file below a directory of the repository, as "path:line number:line text" entries
// with paths relative to the repository root.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tavrin/tools/tool_result.hpp"

namespace tavrin::search_tool {

using tool_result::ToolResult;

// Files larger than this are not searched.
inline constexpr std::uintmax_t MAX_FILE_SIZE = 1048576;
// Directories whose files a directory search passes over ("*.egg-info" matches by suffix).
inline constexpr std::array<std::string_view, 16> SKIP_DIRS = {
    ".git", ".hg",   ".svn",  "node_modules",  "__pycache__", ".venv",
    "venv", ".env",  ".tox",  ".pytest_cache", ".mypy_cache", ".ruff_cache",
    "dist", "build", ".eggs", "*.egg-info"};

// Searches `path` (a file or a directory, relative to the repository root or absolute) for
// lines where `pattern` matches anywhere, case-sensitively, and stops once `max_results`
// entries are collected. Binary, oversized, skipped and outside files are passed over in a
// directory. A pattern that needs too much backtracking on some line ends the search with a
// failure naming the pattern instead of running without end.
ToolResult grep(std::string_view pattern, const std::filesystem::path& repo_root,
                const std::filesystem::path& path = ".", std::int64_t max_results = 100);

// Exposed for tests only.
namespace detail {

// Whether a directory of this name is passed over: hidden names and SKIP_DIRS.
bool should_skip_dir(std::string_view dir_name);

}  // namespace detail

}  // namespace tavrin::search_tool
