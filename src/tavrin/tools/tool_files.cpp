/*
 * Turns a caller's path into an absolute one with its links followed, checks that it lies under
 * the repository root, and classifies, samples or reads files. The walk goes component by
 * component, so a path that does not exist yet can still be resolved and compared. Containment
 * compares components as text, so it means something only once both sides are resolved; confine
 * does that for resolve_safe_path and locate, which differ in how they report a refusal. No state
 * is kept between calls, so an answer holds for the file system as it was during the call.
 */
#include "tavrin/tools/tool_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::tool_files {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup before it reports a loop.
constexpr int MAX_LINK_EXPANSIONS = 40;

// Puts the components ahead of what is still pending, in their own order: "/a/b" before {c} gives
// {a, b, c}. The leading "/" is dropped, so the caller must reset its result for an absolute path.
void push_front_components(std::deque<std::string>& pending, const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.native());
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

Expected<fs::path, std::string> absolute_form(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    if (error) return Unexpected(error.message());
    return cwd / path;
}

std::string invalid_path(const fs::path& path, const std::string& failure) {
    return "Error: Invalid path '" + path.native() + "': " + failure;
}

std::string remove_error_prefix(std::string text) {
    constexpr std::string_view PREFIX = "Error: ";
    // The search resumes at the index just erased, so "Error: Error: x" loses both prefixes. One
    // inside a quoted path goes too.
    for (auto at = text.find(PREFIX); at != std::string::npos; at = text.find(PREFIX, at))
        text.erase(at, PREFIX.size());
    return text;
}

}  // namespace

Expected<fs::path, std::string> resolve(const fs::path& path) {
    // System calls stop at the first zero byte and would examine a shorter path than the one
    // compared here.
    if (path.native().find('\0') != std::string::npos)
        return Unexpected(std::string("embedded null byte"));
    auto absolute = absolute_form(path);
    if (!absolute) return Unexpected(absolute.error());

    std::deque<std::string> pending;
    push_front_components(pending, *absolute);
    fs::path result = "/";
    int expansions = 0;
    // `result` stays absolute with its links already expanded, and `pending` holds the rest. For
    // /work/link/x with link -> ../data, `result` goes /work, /, /data, /data/x.
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // The parent of "/" is "/", so surplus ".." components stay at the root.
            result = result.parent_path();
            continue;
        }
        fs::path candidate = result / name;
        std::error_code error;
        fs::path target =
            file_status::link_at(candidate) ? fs::read_symlink(candidate, error) : fs::path();
        // Ordinary names, missing names and links that cannot be read are all kept as they stand.
        if (target.empty() || error) {
            result = std::move(candidate);
            continue;
        }
        // Counted over the whole walk, so a link to itself ends at the 41st expansion.
        if (++expansions > MAX_LINK_EXPANSIONS) return Unexpected(std::strerror(ELOOP));
        // A relative target counts from the link's directory, which `result` still is.
        if (target.is_absolute()) result = "/";
        push_front_components(pending, target);
    }
    return result;
}

// A root ending in a slash has an empty last component, which /work/repo/a does not match; resolve
// drops empty components.
bool is_inside(const fs::path& path, const fs::path& root) {
    auto path_it = path.begin();
    for (const auto& component : root) {
        if (path_it == path.end() || *path_it != component) return false;
        ++path_it;
    }
    return true;
}

std::optional<std::string> relative_path_text(const fs::path& path, const fs::path& root) {
    if (!is_inside(path, root)) return std::nullopt;
    auto it = path.begin();
    // The containment test guarantees that `path` has at least this many components. Equal paths
    // leave nothing and give an empty text, not none.
    for (auto skip = root.begin(); skip != root.end(); ++skip) ++it;
    std::string out;
    for (; it != path.end(); ++it) out += (out.empty() ? "" : "/") + it->native();
    return out;
}

namespace {

// resolve_safe_path with the kind of each refusal; the texts begin with "Error: ".
Expected<fs::path, LocateRefusal> confine(const fs::path& path, const fs::path& repo_root) {
    const auto invalid = [&](const std::string& failure) {
        return Unexpected(LocateRefusal{Refusal::invalid, invalid_path(path, failure)});
    };
    auto root = resolve(repo_root);
    if (!root) return invalid(root.error());
    const fs::path wanted = path.empty() ? fs::path(".") : path;
    auto resolved = resolve(wanted.is_absolute() ? wanted : *root / wanted);
    if (!resolved) return invalid(resolved.error());
    // Judged after links and ".." are resolved: "a/../b" passes, while a link inside the
    // repository that leads out is refused.
    if (is_inside(*resolved, *root)) return *resolved;
    if (wanted.is_absolute())
        return Unexpected(
            LocateRefusal{Refusal::absolute_outside,
                          "Error: Absolute path outside repository: " + path.native()});
    return Unexpected(
        LocateRefusal{Refusal::outside, "Error: Path outside repository: " + path.native()});
}

}  // namespace

Expected<fs::path, std::string> resolve_safe_path(const fs::path& path, const fs::path& repo_root) {
    auto resolved = confine(path, repo_root);
    if (!resolved) return Unexpected(std::move(resolved.error().message));
    return *resolved;
}

Expected<PathKind, std::error_code> path_kind(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode)) return PathKind::regular_file;
        if (S_ISDIR(info.st_mode)) return PathKind::directory;
        return PathKind::other;
    }
    // A dangling link counts as missing, because stat follows it and reports ENOENT.
    int error = errno;
    // The answers a plain existence test gives as "does not exist".
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG)
        return PathKind::missing;
    return Unexpected(std::error_code(error, std::generic_category()));
}

Expected<LocatedPath, LocateRefusal> locate(const fs::path& path, const fs::path& repo_root) {
    auto resolved = confine(path, repo_root);
    if (!resolved) {
        LocateRefusal refusal = std::move(resolved.error());
        refusal.message = remove_error_prefix(std::move(refusal.message));
        return Unexpected(std::move(refusal));
    }
    auto kind = path_kind(*resolved);
    if (!kind) throw std::system_error(kind.error(), "Cannot test path '" + path.native() + "'");
    return LocatedPath{std::move(*resolved), *kind};
}

bool is_binary_file(const fs::path& path, std::ptrdiff_t sample_size) {
    // Must precede the cast below, which would turn a negative size into a huge one.
    if (sample_size <= 0) return false;
    // Only a regular file has content to judge; a named pipe must not stall the test.
    auto file = bounded_file::RegularFile::open(path);
    return file && file->sniffs_binary(static_cast<std::size_t>(sample_size));
}

std::optional<std::string> read_file_with_fallback(const fs::path& file_path,
                                                   std::size_t max_bytes) {
    auto bytes = bounded_file::read(file_path, max_bytes);
    if (!bytes) return std::nullopt;
    // Latin-1 gives every byte a character, so the fallback cannot fail. Bytes from 0x80 up take
    // two bytes in UTF-8, so the text may exceed `max_bytes`, which limits the raw file.
    if (text::is_valid_utf8(*bytes)) return text::normalize_newlines(*bytes);
    return text::normalize_newlines(text::latin1_to_utf8(*bytes));
}

}  // namespace tavrin::tool_files
