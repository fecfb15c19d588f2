#pragma once
// What stands at a path, asked without raising: an error reads as "nothing there".

#include <filesystem>

namespace tavrin::file_status {

// Some entry is there, a dangling link included: links are not followed.
bool entry_exists(const std::filesystem::path& path);

// A regular file, or a directory, is there (links followed).
bool regular_file_at(const std::filesystem::path& path);
bool directory_at(const std::filesystem::path& path);

}  // namespace tavrin::file_status
