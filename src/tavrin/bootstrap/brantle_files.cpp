/*
 * Opens files and folders under a root one path component at a time, holding a descriptor
 * throughout so later checks and reads concern the object that was opened. open_beneath yields a
 * raw descriptor, which list_beneath hands to a directory stream and OpenFile wraps together with
 * its fstat result. An OpenFile answers type and size from that stored result, while sniffs_binary
 * and read_all use pread with explicit offsets, so they share no file position and may run in
 * either order. Failures travel back as errno values, saved before a cleanup call can overwrite
 * them.
 */
#include "tavrin/bootstrap/brantle_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavrin/utils/text.hpp"

namespace tavrin::brantle_files {

namespace {

// O_NONBLOCK makes opening a pipe without a writer return at once, leaving the type to be judged
// afterwards from fstat.
constexpr int FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

int open_retrying(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// For root /r and resolved /r/a/b.c it opens /r, then "a" relative to that, then "b.c" relative to
// "a". The caller owns the returned descriptor.
std::expected<int, int> open_beneath(const std::filesystem::path& root,
                                     const std::filesystem::path& resolved, int flags) {
    const std::filesystem::path inside = resolved.lexically_relative(root);
    // The comparison is textual: /x seen from /r gives "../x" and is refused with EACCES before
    // anything is opened.
    if (inside.empty() || *inside.begin() == "..") return std::unexpected(EACCES);
    int folder = open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::unexpected(errno);
    // The root itself has no component left to open, so its folder descriptor is returned and the
    // caller's flags are not applied.
    if (inside == ".") return folder;
    std::vector<std::filesystem::path> names(inside.begin(), inside.end());
    for (std::size_t at = 0; at < names.size(); ++at) {
        const bool last = at + 1 == names.size();
        // O_NOFOLLOW goes on the folders along the way too, because on a whole path it would guard
        // the last component alone.
        const int step_flags = (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        const int next = open_retrying(folder, names[at].c_str(), step_flags);
        // Saved here because the close that follows may change errno.
        const int error = errno;
        ::close(folder);
        if (next < 0) return std::unexpected(error);
        folder = next;
    }
    return folder;
}

std::expected<std::vector<FolderEntry>, int> list_beneath(const std::filesystem::path& root,
                                                          const std::filesystem::path& resolved) {
    const auto opened = open_beneath(root, resolved, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    DIR* folder = ::fdopendir(*opened);
    // The stream owns the descriptor once fdopendir succeeds, so it is closed by hand on failure
    // alone.
    if (folder == nullptr) {
        const int error = errno;
        ::close(*opened);
        return std::unexpected(error);
    }
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on failure; a zeroed errno tells the two apart.
    errno = 0;
    while (const dirent* found = ::readdir(folder)) {
        FolderEntry entry{.name = found->d_name};
        if (entry.name == "." || entry.name == "..") continue;
        struct stat info {};
        // Two looks are needed: the first sees the entry itself, the second what it leads to. A
        // dangling link ends up with is_link true, readable false and size 0.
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
    if (error != 0) return std::unexpected(error);
    return entries;
}

std::expected<OpenFile, int> OpenFile::open(const std::filesystem::path& path, bool follow_links) {
    const int fd = ::open(path.c_str(), FILE_FLAGS | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::unexpected(errno);
    return from_descriptor(fd);
}

std::expected<OpenFile, int> OpenFile::open_beneath(const std::filesystem::path& root,
                                                    const std::filesystem::path& resolved) {
    const auto fd = brantle_files::open_beneath(root, resolved, FILE_FLAGS);
    if (!fd) return std::unexpected(fd.error());
    return from_descriptor(*fd);
}

// Takes ownership of the descriptor: it is closed here if fstat fails, otherwise by the OpenFile.
std::expected<OpenFile, int> OpenFile::from_descriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return OpenFile(fd, info);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), info_(other.info_) {
    // The moved-from object must give up the descriptor, or both destructors would close it.
    other.fd_ = -1;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OpenFile::sniffs_binary(std::size_t sample_size) const {
    if (!is_regular()) return true;
    std::string sample(sample_size, '\0');
    std::size_t filled = 0;
    while (filled < sample_size) {
        const ssize_t got =
            ::pread(fd_, sample.data() + filled, sample_size - filled, static_cast<off_t>(filled));
        // Short reads are continued until the sample is full or the file ends; an empty file
        // leaves nothing to search and counts as text.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return true;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return std::memchr(sample.data(), '\0', filled) != nullptr;
}

std::expected<std::string, std::error_code> OpenFile::read_all(std::uint64_t limit) const {
    std::string content;
    content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size(), limit)));
    std::size_t filled = 0;
    for (;;) {
        // The stat size is just a first guess: a 10-byte file with limit 100 fills 10 bytes, grows
        // the buffer to 100, reads 0 and is cut back to 10. A file that has grown since the open
        // is thus read on, up to the limit.
        if (filled == content.size()) {
            if (content.size() >= limit) break;
            content.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(limit, content.size() + 65536)));
        }
        const ssize_t got = ::pread(fd_, content.data() + filled, content.size() - filled,
                                    static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return content;
}

bool is_link(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_env_name(std::string_view name) {
    // ".env.local" matches, while ".env." with nothing after it and ".envrc" do not.
    return name == ".env" || (name.starts_with(".env.") && name.size() > 5);
}

std::string decode_text(std::string_view bytes) {
    return text::normalize_newlines(text::decode_replacing(bytes));
}

}  // namespace tavrin::brantle_files
