#include "tavrin/utils/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::remove_tree {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The names in the open directory `fd`, read before anything is removed from it.
std::vector<std::string> entry_names(int fd, const fs::path& shown) {
    unique_fd::UniqueFd listing(::dup(fd));
    if (!listing) fail("cannot read directory", shown, errno);
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) fail("cannot read directory", shown, errno);
    listing.release();  // the listing owns it now
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) fail("cannot read directory", shown, error);
    return names;
}

void remove_entry(int parent, const char* name, const fs::path& shown);

// Empties the directory `name` of `parent`. O_NOFOLLOW: a directory swapped for a link since it
// was looked at fails here instead of being entered; below it every step works relative to the
// open directory.
void empty_directory(int parent, const char* name, const fs::path& shown) {
    const unique_fd::UniqueFd fd(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("cannot remove", shown, errno);
    for (const std::string& entry : entry_names(fd.get(), shown))
        remove_entry(fd.get(), entry.c_str(), shown / entry);
}

// Removes the entry `name` of `parent` (shown in errors as `shown`): a directory after emptying
// it, anything else, a link included, as it is.
void remove_entry(int parent, const char* name, const fs::path& shown) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail("cannot remove", shown, errno);
    }
    const bool directory = S_ISDIR(info.st_mode);
    if (directory) empty_directory(parent, name, shown);
    if (::unlinkat(parent, name, directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        fail("cannot remove", shown, errno);
}

}  // namespace

void remove_tree(const fs::path& path) { remove_entry(AT_FDCWD, path.c_str(), path); }

void remove_entry_at(int folder, const std::string& name, const fs::path& shown) {
    remove_entry(folder, name.c_str(), shown);
}

}  // namespace tavrin::remove_tree
