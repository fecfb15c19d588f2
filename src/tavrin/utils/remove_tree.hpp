#pragma once
// Deleting a directory tree without ever leaving it through a symbolic link: a link met on the
// way, the top entry included, is removed as a link and its target is never touched, even when
// a directory is swapped for a link while the removal runs.

#include <filesystem>

namespace tavrin::remove_tree {

// Removes the entry at `path` and, for a directory, everything below it. A missing entry is no
// error. Stops at the first entry that cannot be removed (what was removed before stays
// removed) and raises std::filesystem::filesystem_error naming that entry.
void remove_tree(const std::filesystem::path& path);

}  // namespace tavrin::remove_tree
