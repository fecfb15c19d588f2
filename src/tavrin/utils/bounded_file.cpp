#include "tavrin/utils/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::bounded_file {
namespace {

constexpr std::size_t CHUNK_BYTES = MIB;
// What a line reader reads at a time: each of its pages is fresh memory the first time (costly on
// this kind of machine), and a small buffer stays in the cache between the read and the parse.
constexpr std::size_t LINE_CHUNK_BYTES = 128 * 1024;

class RefusalCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "bounded_file"; }
    std::string message(int value) const override {
        switch (static_cast<Refusal>(value)) {
            case Refusal::not_regular_file:
                return "not a regular file";
            case Refusal::too_large:
                return "file too large";
        }
        return "unknown refusal";
    }
};

ReadError system_error(int number) {
    std::error_code code(number, std::generic_category());
    return {code, code.message()};
}

// "4 MiB", "64 KiB" or "100 bytes": the limit as a person would write it.
std::string limit_text(std::size_t bytes) {
    constexpr std::size_t KIB = 1024;
    if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
    if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Reads up to `size` bytes at `data` from `offset` on (the read position when `offset` is
// negative), retrying interrupted and short reads; the count read (short only at the end of the
// file), or -1 with errno set.
ssize_t read_fully_at(int fd, char* data, std::size_t size, off_t offset) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = offset < 0 ? ::read(fd, data + filled, size - filled)
                                     : ::pread(fd, data + filled, size - filled,
                                               offset + static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

// Reads on from the descriptor's position, as a line reader does.
ssize_t read_fully(int fd, char* data, std::size_t size) {
    return read_fully_at(fd, data, size, -1);
}

}  // namespace

const std::error_category& refusal_category() {
    static const RefusalCategory category;
    return category;
}

std::error_code make_error_code(Refusal refusal) {
    return {static_cast<int>(refusal), refusal_category()};
}

ReadError too_large(std::size_t max_bytes) {
    return {make_error_code(Refusal::too_large),
            "larger than the " + limit_text(max_bytes) + " limit"};
}

fs::filesystem_error to_exception(const std::string& what, const fs::path& path,
                                  const ReadError& error) {
    const bool says_more = error.code == make_error_code(Refusal::too_large);
    return {says_more ? what + " (" + error.message + ")" : what, path, error.code};
}

// ---- RegularFile -----------------------------------------------------------------------------

Expected<RegularFile, ReadError> RegularFile::open(const fs::path& path) {
    unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Unexpected(system_error(errno));
    return adopt(std::move(fd));
}

Expected<RegularFile, ReadError> RegularFile::adopt(unique_fd::UniqueFd fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Unexpected(system_error(errno));
    if (!S_ISREG(info.st_mode))
        return Unexpected(
            ReadError{make_error_code(Refusal::not_regular_file), "not a regular file"});
    // Reads of a regular file never wait anyway; clearing the flag keeps it that way on file
    // systems that would otherwise answer EAGAIN (a locked file on some network mounts).
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Unexpected(system_error(errno));
    return RegularFile(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

bool RegularFile::sniffs_binary(std::size_t sample_size) const {
    std::string sample(sample_size, '\0');
    const ssize_t filled = read_fully_at(descriptor(), sample.data(), sample_size, 0);
    return filled < 0 || std::memchr(sample.data(), '\0', static_cast<std::size_t>(filled));
}

Expected<std::string, ReadError> RegularFile::read_at(std::uint64_t offset,
                                                      std::size_t size) const {
    std::string content(size, '\0');
    const ssize_t n = read_fully_at(descriptor(), content.data(), size, static_cast<off_t>(offset));
    if (n < 0) return Unexpected(system_error(errno));
    content.resize(static_cast<std::size_t>(n));
    return content;
}

Expected<std::string, ReadError> RegularFile::read_up_to(std::size_t limit) const {
    // Sized once from the file's length, one byte more to see the end at once; a file that
    // grew meanwhile makes the buffer grow, up to the limit.
    std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(size_ + 1, limit)), '\0');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = read_fully_at(descriptor(), content.data() + filled,
                                        content.size() - filled, static_cast<off_t>(filled));
        if (n < 0) return Unexpected(system_error(errno));
        filled += static_cast<std::size_t>(n);
        if (filled < content.size() || content.size() == limit) break;
        content.resize(std::min(content.size() * 2 + CHUNK_BYTES, limit));
    }
    content.resize(filled);
    return content;
}

// ---- Whole files -----------------------------------------------------------------------------

Expected<std::string, ReadError> RegularFile::read_whole(std::size_t max_bytes) const {
    if (size() > max_bytes) return Unexpected(too_large(max_bytes));
    // One byte over the limit tells a file that grew past it while it was read.
    auto content = read_up_to(max_bytes + 1);
    if (content && content->size() > max_bytes) return Unexpected(too_large(max_bytes));
    return content;
}

Expected<std::string, ReadError> read(const fs::path& path, std::size_t max_bytes) {
    auto file = RegularFile::open(path);
    if (!file) return Unexpected(std::move(file.error()));
    return file->read_whole(max_bytes);
}

// ---- LineReader ------------------------------------------------------------------------------

namespace {

// A chunk, or less for a file that is smaller: many small files are read one after the other,
// and a file that grows meanwhile only makes the buffer grow.
std::size_t first_buffer_size(std::uint64_t file_size) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(LINE_CHUNK_BYTES, file_size + 1)) +
           LineReader::PADDING;
}

}  // namespace

LineReader::LineReader(RegularFile file, std::size_t max_line_bytes)
    : file_(std::move(file)),
      max_line_bytes_(max_line_bytes),
      buffer_(first_buffer_size(file_->size())) {}

LineReader::LineReader(const fs::path& path, std::size_t max_line_bytes)
    : max_line_bytes_(max_line_bytes) {
    if (auto opened = RegularFile::open(path)) {
        file_.emplace(std::move(*opened));
        buffer_.resize(first_buffer_size(file_->size()));
    } else {
        failed_ = true;
    }
}

std::size_t LineReader::line_end(std::size_t from) const {
    const char* base = buffer_.data();
    const void* lf = std::memchr(base + from, '\n', end_ - from);
    const std::size_t lf_pos = lf != nullptr ? static_cast<const char*>(lf) - base : end_;
    const void* cr = std::memchr(base + from, '\r', lf_pos - from);
    return cr != nullptr ? static_cast<const char*>(cr) - base : lf_pos;
}

bool LineReader::fill() {
    if (!file_ || at_eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        shifted_ += begin_;
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
    }
    if (end_ + PADDING == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // one long line
    const std::size_t room = buffer_.size() - PADDING - end_;
    const ssize_t got = read_fully(file_->descriptor(), buffer_.data() + end_, room);
    if (got < 0) {
        failed_ = at_eof_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < room) at_eof_ = true;
    return got > 0;
}

void LineReader::drop_overlong_line() {
    skipping_ = true;
    begin_ = scan_ = end_;
}

std::optional<std::string_view> LineReader::next() {
    for (;;) {
        if (failed_) return std::nullopt;
        const std::size_t eol = line_end(scan_);
        if (eol == end_) {
            scan_ = end_;
            if (skipping_ || end_ - begin_ > max_line_bytes_) drop_overlong_line();
            if (fill()) continue;
            if (failed_) return std::nullopt;
            if (skipping_) {  // the file ends inside the overlong line
                skipping_ = false;
                ++skipped_;
                begin_ = scan_ = end_;
            }
            if (begin_ == end_) return std::nullopt;
            const std::string_view line(buffer_.data() + begin_, end_ - begin_);
            begin_ = scan_ = end_;
            last_line_open_ = true;
            return line;
        }
        // A CR at the end of what was read may be the first half of a CR LF pair. Reading on
        // moves the bytes, so the line end is looked up again.
        if (buffer_[eol] == '\r' && eol + 1 == end_ && !at_eof_) {
            scan_ = eol;
            fill();
            continue;
        }
        std::size_t after = eol + 1;
        if (buffer_[eol] == '\r' && after < end_ && buffer_[after] == '\n') ++after;
        const std::string_view line(buffer_.data() + begin_, eol - begin_);
        begin_ = scan_ = after;
        if (skipping_ || line.size() > max_line_bytes_) {
            skipping_ = false;
            ++skipped_;
            continue;
        }
        return line;
    }
}

}  // namespace tavrin::bounded_file
