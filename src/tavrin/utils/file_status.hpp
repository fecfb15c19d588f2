#pragma once
// What stands at a path, asked without raising: an error reads as "nothing there" (only a
// function named "_or_throw" raises instead).

#include <filesystem>

namespace tavrin::file_status {

// Some entry is there, a dangling link included: links are not followed.
bool entry_exists(const std::filesystem::path& path);
// The same, raising std::filesystem_error when the entry cannot be examined (a folder on the way
// that may not be searched): for a caller that must not take such a path for an empty one.
bool entry_exists_or_throw(const std::filesystem::path& path);

// The type of the entry itself, links not followed: not_found when nothing is there, none when
// the entry cannot be examined.
std::filesystem::file_type entry_type(const std::filesystem::path& path);
// A symbolic link (live or dangling), or a directory that is no link to one.
bool link_at(const std::filesystem::path& path);
bool directory_entry_at(const std::filesystem::path& path);

// Something is there once links are followed (a dangling link is nothing).
bool exists_at(const std::filesystem::path& path);
// A regular file, or a directory, is there (links followed).
bool regular_file_at(const std::filesystem::path& path);
bool directory_at(const std::filesystem::path& path);
// A regular file is there (links followed); nothing there is false, and any other error
// raises std::filesystem_error: for a caller that reports a path it cannot examine.
bool regular_file_at_or_throw(const std::filesystem::path& path);

}  // namespace tavrin::file_status
