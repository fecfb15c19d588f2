#pragma once
// Deleting a directory tree without ever leaving it through a symbolic link: a link met on the
// way, the top entry included, is removed as a link and its target is never touched, even when
// a directory is swapped for a link while the removal runs.

#include <filesystem>
#include <string>

namespace tavrin::remove_tree {

// Removes the entry at `path` and, for a directory, everything below it. A missing entry is no
// error. Stops at the first entry that cannot be removed (what was removed before stays
// removed) and raises std::filesystem::filesystem_error naming that entry.
void remove_tree(const std::filesystem::path& path);

// The same for the entry `name` of the open folder `folder`, named `shown` in errors: for a
// caller that reached the folder without following a link.
void remove_entry_at(int folder, const std::string& name, const std::filesystem::path& shown);

}  // namespace tavrin::remove_tree
