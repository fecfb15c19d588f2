#pragma once
// Helpers shared by the repository tools: confining a caller's path to the repository root,
// telling binary files from text, and reading text as UTF-8 with a Latin-1 fallback. None of
// them throws for a bad input or a failed read; each reports the failure in its result.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavrin/utils/expected.hpp"

namespace tavrin::tool_files {

inline constexpr std::string_view DEFAULT_ENCODING = "utf-8";
inline constexpr std::string_view FALLBACK_ENCODING = "latin-1";

// `path` made absolute (against the current directory) and walked left to right: "." dropped,
// ".." removing the last component built so far, each symbolic link replaced by its resolved
// target. Names that do not exist are kept and the walk goes on. The error is a short
// description of the failure (a link loop, a zero character in the path).
Expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& path);

// Component-wise containment: `root` itself is inside; /work/repo-old is not inside /work/repo.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` relative to `root`, components joined with "/"; none when `path` does not begin with
// `root`'s components. Nothing is resolved.
std::optional<std::string> relative_path_text(const std::filesystem::path& path,
                                              const std::filesystem::path& root);

// `path` (relative to the repository root, or absolute) resolved and confined to `repo_root`.
// The error text begins with "Error: " and quotes `path` as given:
//   "Error: Absolute path outside repository: <path>"
//   "Error: Path outside repository: <path>"
//   "Error: Invalid path '<path>': <what failed>"
// The path need not exist.
Expected<std::filesystem::path, std::string> resolve_safe_path(
    const std::filesystem::path& path, const std::filesystem::path& repo_root);

// What lies at `path`, symbolic links followed. A path that cannot be tested for another
// reason than its absence (no search permission on a directory above it) is an error.
enum class PathKind { missing, regular_file, directory, other };
Expected<PathKind, std::error_code> path_kind(const std::filesystem::path& path);

struct LocatedPath {
    std::filesystem::path resolved;
    PathKind kind = PathKind::missing;
};

// Why a path was refused: it resolves outside the repository (given absolute, or relative), or
// it cannot be resolved at all (a link loop, a zero character).
enum class Refusal { absolute_outside, outside, invalid };
struct LocateRefusal {
    Refusal kind;
    std::string message;  // resolve_safe_path's text with every "Error: " removed
};

// resolve_safe_path, then what lies at the resolved path. A refusal comes back with its kind
// and the text the tools show; a path whose kind cannot be tested throws std::system_error.
Expected<LocatedPath, LocateRefusal> locate(const std::filesystem::path& path,
                                            const std::filesystem::path& repo_root);

// True when the first `sample_size` bytes of the file hold a zero byte; false otherwise and
// when the file cannot be read.
bool is_binary_file(const std::filesystem::path& path, std::ptrdiff_t sample_size = 8192);

// The whole file as UTF-8 text: decoded strictly as UTF-8, or, when that fails anywhere, as
// Latin-1 throughout; CR LF and lone CR become LF. None when the file cannot be read, is no
// regular file or holds more than `max_bytes`.
std::optional<std::string> read_file_with_fallback(const std::filesystem::path& file_path,
                                                   std::size_t max_bytes);

}  // namespace tavrin::tool_files
