/*
 * Lists a folder through a descriptor obtained from RepositoryFiles and supplies the name and text
 * rules the bootstrap's tools share. list_beneath examines entries relative to the open folder, so
 * a renamed path cannot redirect the lookups, and it returns either the complete list or an errno
 * value.
 */
#include "tavrin/bootstrap/checkout_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavrin/utils/text.hpp"

namespace tavrin::checkout_files {

Expected<std::vector<FolderEntry>, int> list_beneath(const repository_files::RepositoryFiles& files,
                                                     const std::filesystem::path& resolved) {
    auto opened = files.open_beneath(resolved, O_RDONLY | O_DIRECTORY);
    if (!opened) return Unexpected(opened.error());
    DIR* folder = ::fdopendir(opened->get());
    if (folder == nullptr) return Unexpected(errno);
    opened->release();  // the listing owns it now
    std::vector<FolderEntry> entries;
    errno = 0;
    while (const dirent* found = ::readdir(folder)) {
        FolderEntry entry{.name = found->d_name};
        if (entry.name == "." || entry.name == "..") continue;
        struct stat info {};
        // Looks at the entry itself first, then at its target, so a dangling link is still listed,
        // with readable false and size 0.
        entry.is_link =
            ::fstatat(::dirfd(folder), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode);
        entry.readable = ::fstatat(::dirfd(folder), found->d_name, &info, 0) == 0;
        entry.is_folder = entry.readable && S_ISDIR(info.st_mode);
        entry.size = entry.readable ? static_cast<std::uint64_t>(info.st_size) : 0;
        entries.push_back(std::move(entry));
        // A failed fstatat leaves errno set, which the check after the loop would mistake for a
        // readdir failure.
        errno = 0;
    }
    const int error = errno;
    ::closedir(folder);
    if (error != 0) return Unexpected(error);
    return entries;
}

bool is_env_name(std::string_view name) {
    return name == ".env" || (name.starts_with(".env.") && name.size() > 5);
}

std::string decode_text(std::string_view bytes) {
    return text::normalize_newlines(text::decode_replacing(bytes));
}

}  // namespace tavrin::checkout_files
