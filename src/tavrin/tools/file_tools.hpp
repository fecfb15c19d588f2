#pragma once
// File tools for an agent: a bounded read of one text file, a numbered window of its lines
// with hints for the neighbouring windows, and a glob listing of files. Every path is confined
// to the repository root; every expected failure comes back as a ToolResult whose message
// quotes the path as the caller gave it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tavrin/tools/tool_files.hpp"
#include "tavrin/tools/tool_result.hpp"

namespace tavrin::file_tools {

using tool_result::ToolResult;

inline constexpr std::size_t MAX_CHARS = 100000;
inline constexpr std::int64_t DEFAULT_MAX_LINES = 500;
// Directory entries one listing may look at before it fails instead of walking on.
inline constexpr std::size_t MAX_GLOB_ENTRIES = 500000;
inline constexpr std::array<std::string_view, 13> IMAGE_EXTENSIONS = {
    ".png",  ".jpg", ".jpeg", ".gif",  ".bmp",  ".tiff", ".tif",
    ".webp", ".svg", ".ico",  ".heic", ".heif", ".avif"};

// The text of one file, at most MAX_CHARS characters and `max_lines` lines; when cut, the
// result succeeds and `error` carries the notice "Truncated at ...". Refuses paths outside the
// repository, missing paths, non-files, unreadable files, images and binary files. `encoding`
// is "utf-8" or "latin-1" (Latin-1 is always the fallback); another name throws
// std::invalid_argument. Memory stays bounded by the caps whatever the file's size. `silent`
// suppresses the log records only.
ToolResult read_file(const std::filesystem::path& path, const std::filesystem::path& repo_root,
                     std::int64_t max_lines = DEFAULT_MAX_LINES,
                     std::string_view encoding = tool_files::DEFAULT_ENCODING, bool silent = false);

// Lines `start_line` .. `start_line` + `max_lines` - 1, numbered, between a header and a footer
// with ready-made calls for the previous and next windows; the total counts lines up to 100
// past the window. Only the window is kept, at most MAX_CHARS characters of it (it ends early
// before a line that would pass them; a longer single line is cut), so every line of a file of
// any length can be reached. Fails as `read_file` does, or when `start_line` lies beyond the
// lines counted.
ToolResult read_file_chunked(const std::filesystem::path& path,
                             const std::filesystem::path& repo_root, std::int64_t start_line = 1,
                             std::int64_t max_lines = 100,
                             std::string_view encoding = tool_files::DEFAULT_ENCODING,
                             bool silent = false);

// The regular files below the directory `path` that the glob `pattern` matches ("*", "?",
// "[set]" within a name; a "**" component for any depth), as sorted paths relative to the
// repository root. Links are listed under their own names but never entered. Files whose
// resolved location lies outside the repository, and patterns with ".." components or a zero
// character, are never listed; a pattern that reaches more than `max_entries` directory
// entries fails.
ToolResult list_files(const std::filesystem::path& path, const std::filesystem::path& repo_root,
                      std::string_view pattern = "*", std::size_t max_entries = MAX_GLOB_ENTRIES);

// Whether the last suffix, lower-cased, is one of IMAGE_EXTENSIONS (".png" alone has none).
bool is_image_file(const std::filesystem::path& path);

// Exposed for tests only.
namespace detail {

// Whether the last component's name begins with ".".
bool is_hidden_file(const std::filesystem::path& path);

}  // namespace detail

}  // namespace tavrin::file_tools
