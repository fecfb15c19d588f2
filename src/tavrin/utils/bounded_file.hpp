#pragma once
// Reading files that come from outside the tool: a repository's files, agents' transcripts and
// stores. Such a file may be a FIFO, a device, a directory or a link to /dev/zero, so it is
// opened without blocking, read only when the open descriptor is a regular file, and never held
// beyond a size the caller gives: a read ends quickly with a clear refusal instead of hanging or
// growing memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::bounded_file {

namespace fs = std::filesystem;

inline constexpr std::size_t MIB = std::size_t{1} << 20;
// A configuration file (YAML or JSON settings, a .gitignore) is a few kilobytes; one of
// megabytes is a mistake or an attack.
inline constexpr std::size_t CONFIG_MAX_BYTES = 4 * MIB;
// A text written for people or agents to read (an instruction file, a skill, a context item)
// runs to kilobytes, rarely more.
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 8 * MIB;
// A cache of what the hosted service answered (memories, rules, state): thousands of entries.
inline constexpr std::size_t CACHE_MAX_BYTES = 64 * MIB;
// An append-only log of the tool's own (the attestation log, a ledger): a line per commit or
// milestone, so years of work stay far below this.
inline constexpr std::size_t LOG_MAX_BYTES = 256 * MIB;

// Why a file was refused before or while it was read.
enum class Refusal {
    not_regular_file = 1,  // a FIFO, a device, a socket or a directory
    too_large,             // more bytes than the caller's limit
};

const std::error_category& refusal_category();
std::error_code make_error_code(Refusal refusal);

struct ReadError {
    std::error_code code;  // the system's error, or a Refusal
    std::string message;   // for people: "not a regular file", "larger than the 4 MiB limit"...
};

// An open, read-only descriptor of a regular file, closed with the object.
class RegularFile {
  public:
    // Opens without blocking (a FIFO without a writer does not stall the open), then refuses
    // anything that is not a regular file, judged on the descriptor itself.
    static Expected<RegularFile, ReadError> open(const fs::path& path);
    // Takes over `fd`, opened by the caller in its own way (beneath a root, never through a
    // link, and without blocking), and judges it as open does.
    static Expected<RegularFile, ReadError> adopt(unique_fd::UniqueFd fd);

    int descriptor() const { return fd_.get(); }
    // The size when the file was opened; an appended file may be longer by now.
    std::uint64_t size() const { return size_; }

    // True when the first `sample_size` bytes hold a NUL byte, or cannot be read.
    bool sniffs_binary(std::size_t sample_size) const;
    // The content from the start, at most `limit` bytes of it, whatever the read position.
    Expected<std::string, ReadError> read_up_to(std::size_t limit) const;
    // The `size` bytes from `offset` on, fewer where the file ends, whatever the read position.
    Expected<std::string, ReadError> read_at(std::uint64_t offset, std::size_t size) const;
    // The whole content, at most `max_bytes` of it; a longer file, or one that grew past the
    // limit while it was read, is refused with Refusal::too_large.
    Expected<std::string, ReadError> read_whole(std::size_t max_bytes) const;

  private:
    RegularFile(unique_fd::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    unique_fd::UniqueFd fd_;
    std::uint64_t size_;
};

// The whole content of the regular file at `path`, at most `max_bytes` of it; a longer file is
// refused with Refusal::too_large, and the error says the limit.
Expected<std::string, ReadError> read(const fs::path& path, std::size_t max_bytes);

// The refusal of a file over `max_bytes`, for callers that check a size themselves.
ReadError too_large(std::size_t max_bytes);

// The error as callers that raise throw it: "<what>: <why> [<path>]", the limit included when
// the file was too large.
fs::filesystem_error to_exception(const std::string& what, const fs::path& path,
                                  const ReadError& error);

// A file's lines as a text reader with universal newlines sees them: a line ends at LF, CR LF or
// a lone CR, and the terminator is dropped. One chunk of the file is in memory at a time, more
// only while one line is longer than a chunk; a line longer than the limit is skipped without
// ever being held whole.
class LineReader {
  public:
    // Readable bytes that follow every line handed out, so a parser may read past its end.
    static constexpr std::size_t PADDING = 64;

    LineReader(RegularFile file, std::size_t max_line_bytes);
    // Opens `path` as RegularFile::open does; a refused file reads as failed.
    LineReader(const fs::path& path, std::size_t max_line_bytes);

    // The next line, valid until the following call; none at the end of the file and once the
    // file could not be opened or read.
    std::optional<std::string_view> next();
    // Whether opening or reading the file failed; what was read before then is incomplete.
    bool failed() const { return failed_; }
    // How many lines were longer than the limit and skipped.
    std::size_t skipped() const { return skipped_; }
    // The bytes read through the last line handed out or skipped, its line end included,
    // counted from where the descriptor stood when the reader took it.
    std::uint64_t consumed() const { return shifted_ + begin_; }
    // Whether the last line handed out ended at the end of the file without a line end: a
    // writer may still be adding to it.
    bool last_line_open() const { return last_line_open_; }

  private:
    // Reads more of the file behind the unread bytes; false when nothing more came.
    bool fill();
    // The first CR or LF at or after `from` among the bytes read, else end_.
    std::size_t line_end(std::size_t from) const;
    // Forgets the bytes of the current line read so far, once it is known to be too long.
    void drop_overlong_line();

    std::optional<RegularFile> file_;
    std::size_t max_line_bytes_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first byte of the current line
    std::size_t scan_ = 0;   // bytes before this one hold no line end of the current line
    std::size_t end_ = 0;    // one past the last byte read
    std::size_t skipped_ = 0;
    std::uint64_t shifted_ = 0;  // bytes moved out of the front of the buffer so far
    bool last_line_open_ = false;
    bool skipping_ = false;  // the current line's start was over the limit and dropped
    bool at_eof_ = false;
    bool failed_ = false;
};

}  // namespace tavrin::bounded_file

template <>
struct std::is_error_code_enum<tavrin::bounded_file::Refusal> : std::true_type {};
