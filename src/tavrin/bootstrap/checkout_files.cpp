#include "tavrin/bootstrap/checkout_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavrin/utils/text.hpp"

namespace tavrin::checkout_files {

namespace {

constexpr int FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

int open_retrying(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Expected<unique_fd::UniqueFd, int> open_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& resolved, int flags) {
    const std::filesystem::path inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return Unexpected(EACCES);
    unique_fd::UniqueFd folder(
        open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Unexpected(errno);
    if (inside == ".") return folder;
    std::vector<std::filesystem::path> names(inside.begin(), inside.end());
    for (std::size_t at = 0; at < names.size(); ++at) {
        const bool last = at + 1 == names.size();
        const int step_flags = (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        folder = unique_fd::UniqueFd(open_retrying(folder.get(), names[at].c_str(), step_flags));
        if (!folder) return Unexpected(errno);
    }
    return folder;
}

Expected<std::vector<FolderEntry>, int> list_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& resolved) {
    auto opened = open_beneath(root, resolved, O_RDONLY | O_DIRECTORY);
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
        entry.is_link =
            ::fstatat(::dirfd(folder), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode);
        entry.readable = ::fstatat(::dirfd(folder), found->d_name, &info, 0) == 0;
        entry.is_folder = entry.readable && S_ISDIR(info.st_mode);
        entry.size = entry.readable ? static_cast<std::uint64_t>(info.st_size) : 0;
        entries.push_back(std::move(entry));
        errno = 0;
    }
    const int error = errno;
    ::closedir(folder);
    if (error != 0) return Unexpected(error);
    return entries;
}

Expected<bounded_file::RegularFile, bounded_file::ReadError> open_file_beneath(
    const std::filesystem::path& root, const std::filesystem::path& resolved) {
    auto fd = open_beneath(root, resolved, FILE_FLAGS);
    if (!fd) {
        const std::error_code code(fd.error(), std::generic_category());
        return Unexpected(bounded_file::ReadError{code, code.message()});
    }
    return bounded_file::RegularFile::adopt(std::move(*fd));
}

bool is_env_name(std::string_view name) {
    return name == ".env" || (name.starts_with(".env.") && name.size() > 5);
}

std::string decode_text(std::string_view bytes) {
    return text::normalize_newlines(text::decode_replacing(bytes));
}

}  // namespace tavrin::checkout_files
