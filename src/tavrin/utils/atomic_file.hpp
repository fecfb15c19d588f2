#pragma once
// Whole-file replacement through a temporary file in the same directory: write, fsync, rename,
// fsync the directory. A reader sees the old content or the new, never a half-written file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::atomic_file {

struct WriteOptions {
    // Permission bits of the new file (for example 0600 for personal files); none keeps the
    // existing file's bits, or the process default for a new file.
    std::optional<std::filesystem::perms> mode;
    // Name of the temporary file beside the target; empty means "<name>.<pid>.tmp".
    std::string temp_name;
    bool create_parents = true;
};

// The temporary file is created exclusively and never through a link. An error when any step
// fails, the permission change and the directory sync included; before the rename the target
// is untouched and the temporary file removed.
std::expected<void, std::error_code> write(const std::filesystem::path& path,
                                           std::string_view content,
                                           const WriteOptions& options = {});

// Reads a whole file; an error when it is missing or unreadable.
std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

}  // namespace tavrin::atomic_file
