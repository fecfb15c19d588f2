// The file reading tools: a whole text file, or a window of its lines with navigation hints.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <variant>

#include "tavrin/bootstrap/checkout_files.hpp"
#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/tools/tool_files.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::checkout_tools {
namespace {

using bounded_file::RegularFile;

// Drawn above and below the chunk text, so the agent can tell file content from the header and the
// navigation hints.
constexpr std::string_view SEPARATOR = "==================================================";
// Estimated tokens that read_file returns without a warning; the warning starts one above this.
constexpr std::int64_t LARGE_FILE_TOKENS = 10000;

// A path argument as text; any other kind is an error of the tool's catch-all kind.
std::string path_text(const Value& value) {
    // The throw happens inside the callable given to checkout_files::answer, so a wrong kind is
    // reported under the tool's own error prefix.
    if (!value.is_string())
        throw std::runtime_error("expected a text path, not " + std::string(value.type_name()));
    return value.as_string();
}

// An integer argument (a boolean is not one); a number beyond 64 bits saturates.
std::int64_t integer_argument(const Value& value, std::string_view name) {
    if (value.is_int()) return value.as_int();
    // The sign in the digit text picks the end of the range. The caller's clamps then apply as
    // usual: a huge max_lines becomes MAX_CHUNK_LINES and a hugely negative start_line becomes 1.
    if (value.is_big_int())
        return value.as_big_int().digits.starts_with('-')
                   ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
    throw std::runtime_error("'" + std::string(name) + "' must be an integer, not " +
                             std::string(value.type_name()));
}

// The checks both tools make, in order: the path resolves inside the root, exists, is a
// regular file, is not excluded, is not binary and has at most `max_bytes` (else the refusal
// ends with `too_large_advice`). Gives the open file or the answer text.
std::variant<RegularFile, std::string> open_text_file(const BootstrapToolExecutor& executor,
                                                      const std::string& file_path,
                                                      std::uint64_t max_bytes,
                                                      std::string_view too_large_advice) {
    const fs::path resolved = executor.resolve_path(file_path);
    const std::string missing = "Error: File '" + file_path + "' does not exist";
    const std::string not_a_file = "Error: '" + file_path + "' is not a file";
    const std::string excluded = "Error: File '" + file_path +
                                 "' is excluded by .gitignore/.tavrinignore or exclude patterns";
    const std::string binary =
        "Error: File '" + file_path + "' is a binary file and cannot be read as text";
    // Taken from the resolved path, so the exclusion rules judge the file that a link leads to and
    // not the name the agent typed.
    const std::string relative =
        tool_files::relative_path_text(resolved, executor.repo_root()).value_or(resolved.native());
    auto file = executor.files().open_file_beneath(resolved);
    if (!file && file.error().code == bounded_file::Refusal::not_regular_file) return not_a_file;
    if (!file) {
        // From here on the open has failed for a reason other than the file's kind; the errno
        // value picks between a plain answer and a thrown error.
        const int error = file.error().code.value();
        if (error == ENOENT || error == ENOTDIR) return missing;
        if (error != EACCES && error != ENXIO)
            throw std::system_error(error, std::generic_category(), resolved.native());
        // Not to be opened (no read permission, a socket): what it is still decides the answer.
        struct stat info {};
        // The file may have gone since the failed open, so a failing stat still counts as missing.
        if (::stat(resolved.c_str(), &info) != 0) return missing;
        if (!S_ISREG(info.st_mode)) return not_a_file;
        // Exclusion is tested before the last answer here too, so an excluded file gets the same
        // text whether or not it can be opened.
        if (executor.is_ignored(relative)) return excluded;
        return binary;
    }
    // Must stay ahead of the binary and size checks: their answers would tell the agent about the
    // content or size of an excluded file.
    if (executor.is_ignored(relative)) return excluded;
    if (file->sniffs_binary(BINARY_SAMPLE_SIZE)) return binary;
    // The limit itself is allowed: with 5,000,000 a file of exactly that size passes and one byte
    // more is refused.
    if (file->size() > max_bytes)
        return "Error: File '" + file_path + "' is too large (" + std::to_string(file->size()) +
               " bytes, max: " + std::to_string(max_bytes) + ")" + std::string(too_large_advice);
    return std::move(*file);
}

// Both callers pass the limit that open_text_file has already held the size against, so the two
// must be changed together. A failed read is thrown and becomes the tool's error text.
std::string read_decoded(const RegularFile& file, std::size_t limit) {
    auto bytes = file.read_up_to(limit);
    if (!bytes) throw std::system_error(bytes.error().code);
    return checkout_files::decode_text(*bytes);
}

// One chunk's bounds and content. The text is a view into the string given to line_window, which
// must outlive it.
struct Window {
    std::int64_t start_line;
    std::int64_t end_line;
    std::int64_t total_lines;
    std::string_view text;
};

// Lines start_line to end_line (1-based, inclusive) of `text` split at every LF.
Window line_window(std::string_view text, std::int64_t start_line, std::int64_t max_lines) {
    // The line count starts at 1 because n line feeds separate n + 1 lines: an empty text has one
    // line, and "a\nb\n" has three, the last one empty.
    Window window{start_line, 0, 1, {}};
    for (char c : text) window.total_lines += c == '\n';
    // Compares before adding, since start_line + max_lines could overflow. The caller keeps
    // start_line at 1 or more, so the subtraction itself cannot.
    const std::int64_t last_wanted =
        max_lines > std::numeric_limits<std::int64_t>::max() - start_line
            ? std::numeric_limits<std::int64_t>::max()
            : start_line + max_lines - 1;
    window.end_line = std::min(last_wanted, window.total_lines);
    // Taken when the start lies past the last line or max_lines is below 1. It also guarantees
    // that the search below finds every line feed it needs; a miss would wrap begin to 0.
    if (window.end_line < start_line) return window;
    std::size_t begin = 0;
    for (std::int64_t line = 1; line < start_line; ++line) begin = text.find('\n', begin) + 1;
    std::size_t end = begin;
    for (std::int64_t line = start_line; line <= window.end_line; ++line) {
        // For "a\nb\nc" with start 2 and one line, begin is 2 and the search stops at 3, giving
        // "b". The line feed ending the window's last line is left out; those between its lines
        // are stepped over and kept.
        end = text.find('\n', end);
        // Only the file's last line has no line feed after it, so the window runs to the end of
        // the text.
        if (end == std::string_view::npos) {
            end = text.size();
            break;
        }
        if (line < window.end_line) ++end;
    }
    window.text = text.substr(begin, end - begin);
    return window;
}

// Where the window before the one at `start` begins (before clamping to line 1).
std::int64_t previous_start(std::int64_t start, std::int64_t count) {
    std::int64_t previous = 0;
    // With a start above 1 only a negative count can overflow, and then upwards, hence the
    // maximum.
    if (__builtin_sub_overflow(start, count, &previous))
        return std::numeric_limits<std::int64_t>::max();
    return previous;
}

}  // namespace

std::int64_t count_tokens_estimate(std::string_view text) {
    return static_cast<std::int64_t>(text::code_point_count(text) / 4);
}

std::string BootstrapToolExecutor::read_file(const Value& file_path) const {
    const std::string shown = str(file_path);
    return checkout_files::answer("Error reading file '" + shown + "': ", [&]() -> std::string {
        auto opened = open_text_file(*this, path_text(file_path), MAX_FILE_BYTES,
                                     ". Use read_file_chunked instead.");
        // The string alternative is a finished answer, so it is returned as it stands.
        if (auto* refusal = std::get_if<std::string>(&opened)) return std::move(*refusal);
        const auto& file = std::get<RegularFile>(opened);
        std::string text = read_decoded(file, MAX_FILE_BYTES);
        const std::int64_t tokens = count_tokens_estimate(text);
        // Rounding down lets 40,003 code points through (10,000 tokens); 40,004 give 10,001 and
        // the warning, still followed by the whole text.
        if (tokens <= LARGE_FILE_TOKENS) return text;
        return "Warning: File '" + shown + "' is large (~" + std::to_string(tokens) +
               " tokens). Consider using read_file_chunked.\n\n" + text;
    });
}

std::string BootstrapToolExecutor::read_file_chunked(const Value& file_path,
                                                     const Value& start_line,
                                                     const Value& max_lines) const {
    const std::string shown = str(file_path);
    return checkout_files::answer(
        "Error reading file chunk '" + shown + "': ", [&]() -> std::string {
            auto opened = open_text_file(*this, path_text(file_path), MAX_CHUNKED_FILE_BYTES,
                                         " even for chunked reading.");
            if (auto* refusal = std::get_if<std::string>(&opened)) return std::move(*refusal);
            const auto& file = std::get<RegularFile>(opened);
            // Read only after the file has been accepted, so a refused file is answered before a
            // bad number is. The capped count is also the one repeated in the hints.
            const std::int64_t count =
                std::min(integer_argument(max_lines, "max_lines"), MAX_CHUNK_LINES);
            const std::int64_t start =
                std::max<std::int64_t>(integer_argument(start_line, "start_line"), 1);
            const std::string text = read_decoded(file, MAX_CHUNKED_FILE_BYTES);
            const Window window = line_window(text, start, count);
            if (start > window.total_lines)
                return "Error: start_line " + std::to_string(start) + " is beyond file length (" +
                       std::to_string(window.total_lines) + " lines)";
            std::string out = "File: " + shown + "\nLines: " + std::to_string(start) + "-" +
                              std::to_string(window.end_line) + " of " +
                              std::to_string(window.total_lines) + "\nToken estimate: ~" +
                              std::to_string(count_tokens_estimate(window.text)) + "\n" +
                              std::string(SEPARATOR) + "\n";
            out.append(window.text);
            out += "\n" + std::string(SEPARATOR) + "\n";
            // Start 1500 with count 1000 points back to 500; start 300 gives -700, which is raised
            // to 1.
            if (start > 1)
                out += "Previous chunk: read_file_chunked('" + shown + "', " +
                       std::to_string(std::max<std::int64_t>(1, previous_start(start, count))) +
                       ", " + std::to_string(count) + ")\n";
            // A window ending at 1000 of 2500 lines continues at 1001; one that reaches the last
            // line gets no such hint.
            if (window.end_line < window.total_lines)
                out += "Next chunk: read_file_chunked('" + shown + "', " +
                       std::to_string(window.end_line + 1) + ", " + std::to_string(count) + ")\n";
            return out;
        });
}

}  // namespace tavrin::checkout_tools
