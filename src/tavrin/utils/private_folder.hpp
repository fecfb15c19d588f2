#pragma once
// Folders of the user's own whose files no one else may read (session notes, derived caches):
// created owner-only, with every missing parent owner-only too, and never used through a link
// standing where the folder should be.

#include <filesystem>

namespace tavrin::private_folder {

// Permission bits of a file kept in such a folder.
inline constexpr std::filesystem::perms OWNER_ONLY_FILE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates `folder` and each missing parent with the mode 0700; a folder that exists stays as it
// is. Raises std::filesystem_error when a step cannot be created, or when `folder` is a symbolic
// link or no directory.
void prepare(const std::filesystem::path& folder);

}  // namespace tavrin::private_folder
