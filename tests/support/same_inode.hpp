#pragma once
// A file deleted and written anew where file systems reuse its inode, as a test of what may
// take a new file for the old one needs it.

#include <filesystem>
#include <string>

namespace tavrin::test {

// Deletes the file at `path` and writes `content` as a new file there, deleting and writing again
// a few times until the file system hands the new file the inode the old one had (ext4 reuses a
// freed inode at once, most times). Whether it got it.
bool write_anew_on_its_inode(const std::filesystem::path& path, const std::string& content);

}  // namespace tavrin::test
