/*
 * Replaces a file with a newly created one, up to 20 times, until stat reports the old inode
 * number again.
 */
#include "support/same_inode.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "support/temp.hpp"

namespace tavrin::test {

bool write_anew_on_its_inode(const std::filesystem::path& path, const std::string& content) {
    struct ::stat before {};
    struct ::stat after {};
    if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("no file at " + path.string());
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Without the removal, write_file would truncate the old file and the inode would match
        // trivially.
        std::filesystem::remove(path);
        write_file(path, content);
        if (::stat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino) return true;
    }
    return false;
}

}  // namespace tavrin::test
