#include "tavrin/bootstrap/brantle_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavrin/utils/text.hpp"

namespace tavrin::brantle_files {

std::expected<OpenFile, int> OpenFile::open(const std::filesystem::path& path, bool follow_links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return OpenFile(fd, info);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_), info_(other.info_) {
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
    return name == ".env" || (name.starts_with(".env.") && name.size() > 5);
}

std::string decode_text(std::string_view bytes) {
    return text::normalize_newlines(text::decode_replacing(bytes));
}

}  // namespace tavrin::brantle_files
