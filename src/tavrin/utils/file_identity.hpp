#pragma once
// What tells an open file from a later one that takes its place: file systems hand a freed inode
// number to the next file created, often at once, so device and inode alone may name a file
// deleted and written anew. The birth time and the inode's generation (a number the file system
// draws afresh for each new file on an inode) tell the two apart.

#include <optional>
#include <string>

namespace tavrin::file_identity {

// The identity of the open file `descriptor` as text: device and inode, with the birth time and
// the inode generation where the file system gives them. None when the descriptor cannot be
// examined or the file system gives neither of the two, so that a file written anew on the same
// inode could not be told from the one before it.
std::optional<std::string> lasting_identity(int descriptor);

}  // namespace tavrin::file_identity
