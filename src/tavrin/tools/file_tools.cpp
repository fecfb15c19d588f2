#include "tavrin/tools/file_tools.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/fnmatch.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::file_tools {
namespace fs = std::filesystem;
using tool_result::failure;

namespace {

// ---- Results and messages ------------------------------------------------------------------

// Logs `message` at `level` unless silenced, then fails with the same text.
ToolResult logged_failure(void (*level)(std::string_view), bool silent, std::string message) {
    if (!silent) level(message);
    return failure(std::move(message));
}

std::vector<std::string_view> tool_lines(std::string_view text, bool keep_ends) {
    // Line ends were translated when the file was read: CR no longer occurs.
    return text::splitlines(text, {.keep_ends = keep_ends, .break_at_cr = false});
}

// ---- Bounded reading -----------------------------------------------------------------------

enum class Encoding { utf8, latin1 };

Encoding encoding_named(std::string_view name) {
    std::string key = text::lower(name);
    std::replace(key.begin(), key.end(), '_', '-');
    if (key == "utf-8" || key == "utf8") return Encoding::utf8;
    if (key == "latin-1" || key == "latin1" || key == "iso-8859-1" || key == "iso8859-1")
        return Encoding::latin1;
    throw std::invalid_argument("unknown encoding: " + std::string(name));
}

struct ReadFailure {
    std::error_code error;
    bool first_reading = true;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Calls `consume` with each piece of the file until it returns false or the file ends.
template <typename Consume>
Expected<void, std::error_code> read_pieces(std::FILE* file, Consume consume) {
    char buffer[65536];
    for (;;) {
        errno = 0;
        std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        if (n == 0 && std::ferror(file)) return Unexpected(last_error());
        if (n == 0 || !consume(std::string_view(buffer, n))) return {};
    }
}

// Code points in a piece of valid UTF-8 that may begin or end inside a sequence.
std::size_t lead_bytes(std::string_view piece) {
    return static_cast<std::size_t>(std::count_if(piece.begin(), piece.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

// Feeds the file's text to `consume`, piece by piece, until it returns false or the file ends:
// decoded as `encoding`, or as Latin-1 when that fails anywhere in the file (the whole file is
// checked first), with line ends translated. A piece may end inside a UTF-8 sequence.
template <typename Consume>
Expected<void, ReadFailure> read_decoded(const fs::path& file, Encoding encoding, Consume consume) {
    File fd(std::fopen(file.c_str(), "rbe"), &std::fclose);
    if (!fd) return Unexpected(ReadFailure{last_error(), true});
    if (encoding == Encoding::utf8) {
        text::Utf8Validator validator;
        auto scanned = read_pieces(fd.get(), [&](std::string_view piece) {
            validator.feed(piece);
            return validator.valid_so_far();
        });
        if (!scanned) return Unexpected(ReadFailure{scanned.error(), true});
        if (!validator.finish()) encoding = Encoding::latin1;
        if (std::fseek(fd.get(), 0, SEEK_SET) != 0)
            return Unexpected(ReadFailure{last_error(), false});
    }
    text::NewlineNormalizer normalizer;
    std::string decoded;
    auto read = read_pieces(fd.get(), [&](std::string_view piece) {
        decoded.clear();
        if (encoding == Encoding::utf8)
            normalizer.feed(piece, decoded);
        else
            normalizer.feed(text::latin1_to_utf8(piece), decoded);
        return consume(std::string_view(decoded));
    });
    if (!read) return Unexpected(ReadFailure{read.error(), false});
    return {};
}

struct CappedText {
    std::string text;
    bool cut = false;  // the file holds more than the cap
};

// The file's text, at most `max_chars` characters of it, so memory stays bounded while the
// whole file is still checked before the encoding is chosen.
Expected<CappedText, ReadFailure> read_capped_text(const fs::path& file, Encoding encoding,
                                                   std::size_t max_chars) {
    CappedText result;
    std::size_t characters = 0;
    auto read = read_decoded(file, encoding, [&](std::string_view piece) {
        result.text += piece;
        characters += lead_bytes(piece);
        return characters <= max_chars;
    });
    if (!read) return Unexpected(read.error());
    if (characters > max_chars) {
        result.text.resize(text::first_code_points(result.text, max_chars).size());
        result.cut = true;
    }
    return result;
}

// The bytes at the end of `text` that open a UTF-8 sequence without completing it.
std::size_t incomplete_tail(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// The lines `first` .. `first` + `count` - 1 of a text fed in pieces, without terminators, and
// the number of lines up to `bound`; lines before the window are counted, not kept. The window
// holds at most `max_chars` characters: it ends before a line that would pass them, and a first
// line longer than that is cut, so every line of any file can be reached by paging.
class LineWindow {
  public:
    LineWindow(std::int64_t first, std::int64_t count, std::int64_t bound, std::size_t max_chars)
        : first_(first),
          last_(saturating::add(first, count) - 1),
          bound_(bound),
          max_chars_(max_chars),
          window_closed_(count <= 0) {}

    // False once the lines up to `bound` are counted: nothing more is needed.
    bool feed(std::string_view piece) {
        carry_ += piece;
        const std::string_view text =
            std::string_view(carry_).substr(0, carry_.size() - incomplete_tail(carry_));
        std::size_t start = 0;
        for (std::size_t at = 0; at < text.size() && counted_ < bound_;) {
            const std::size_t length = text::line_break_length(text, at, /*break_at_cr=*/false);
            if (length == 0) {
                ++at;
                continue;
            }
            take(text.substr(start, at - start));
            end_line();
            at += length;
            start = at;
        }
        if (counted_ < bound_) take(text.substr(start));
        carry_.erase(0, text.size());
        return counted_ < bound_;
    }

    void finish() {
        if (line_open_ && counted_ < bound_) end_line();
    }

    std::int64_t total_lines() const { return counted_; }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    bool in_window() const { return !window_closed_ && counted_ + 1 >= first_; }

    void take(std::string_view part) {
        if (part.empty()) return;
        line_open_ = true;
        if (!in_window()) return;
        const std::size_t room = max_chars_ + 1 - std::min(line_chars_, max_chars_ + 1);
        const std::string_view kept = text::first_code_points(part, room);
        line_ += kept;
        line_chars_ += text::code_point_count(kept);
    }

    void end_line() {
        ++counted_;
        line_open_ = false;
        if (!window_closed_ && counted_ >= first_) keep_line();
        if (counted_ >= last_) window_closed_ = true;
        line_.clear();
        line_chars_ = 0;
    }

    void keep_line() {
        if (window_chars_ + line_chars_ > max_chars_) {
            if (!lines_.empty()) {
                // Shown whole at the start of the next window instead.
                window_closed_ = true;
                return;
            }
            line_.resize(text::first_code_points(line_, max_chars_).size());
            line_chars_ = max_chars_;
            window_closed_ = true;
        }
        window_chars_ += line_chars_;
        lines_.push_back(std::move(line_));
    }

    std::int64_t first_, last_, bound_;
    std::size_t max_chars_;
    bool window_closed_;
    std::string carry_, line_;
    bool line_open_ = false;
    std::size_t line_chars_ = 0, window_chars_ = 0;
    std::int64_t counted_ = 0;
    std::vector<std::string> lines_;
};

ToolResult read_failure_result(const ReadFailure& read_failure, const std::string& shown,
                               bool silent) {
    int code = read_failure.error.value();
    if (code == EACCES || code == EPERM)
        return logged_failure(log::warning, silent, "Permission denied: " + shown);
    if (read_failure.first_reading && code == EISDIR)
        return logged_failure(log::warning, silent, "Is a directory: " + shown);
    if (code == ENOENT) return logged_failure(log::warning, silent, "File not found: " + shown);
    return logged_failure(log::error, silent,
                          "Cannot read file '" + shown + "': " + read_failure.error.message());
}

// The checks before reading, in order: existence, kind, permission, hidden name (a notice
// only), image suffix, binary content and the status query. None when the file may be read.
std::optional<ToolResult> refuse_to_read(const fs::path& path,
                                         const tool_files::LocatedPath& located, bool silent) {
    const std::string shown = path.native();
    const fs::path& resolved = located.resolved;
    if (located.kind == tool_files::PathKind::missing)
        return logged_failure(log::warning, silent, "File not found: " + shown);
    if (located.kind != tool_files::PathKind::regular_file)
        return logged_failure(log::warning, silent, "Not a file: " + shown);
    if (::access(resolved.c_str(), R_OK) != 0 && errno == EACCES)
        return logged_failure(log::warning, silent, "Permission denied: " + shown);
    if (detail::is_hidden_file(resolved) && !silent) log::warning("Reading hidden file: " + shown);
    if (is_image_file(resolved)) {
        if (!silent) log::info("Image file detected: " + shown);
        return failure("Image file detected (use image handler): " + shown);
    }
    if (tool_files::is_binary_file(resolved))
        return logged_failure(log::info, silent, "Binary file detected: " + shown);
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) {
        if (errno == EACCES || errno == EPERM)
            return logged_failure(log::warning, silent, "Permission denied: " + shown);
        return logged_failure(log::error, silent,
                              "Cannot stat file '" + shown + "': " + last_error().message());
    }
    return std::nullopt;
}

// The resolved file and its kind, or the failure that confinement gives. A refusal is told by
// its kind, never by its text: a link loop or a zero character is an invalid path, whatever
// words the path holds.
Expected<tool_files::LocatedPath, ToolResult> confine(const fs::path& path,
                                                      const fs::path& repo_root) {
    const std::string shown = path.native();
    auto located = tool_files::locate(path, repo_root);
    if (located) return *located;
    switch (located.error().kind) {
        case tool_files::Refusal::absolute_outside:
            return Unexpected(failure("Absolute path outside repository: " + shown));
        case tool_files::Refusal::outside:
            return Unexpected(failure("Path outside repository: " + shown));
        case tool_files::Refusal::invalid:
            break;
    }
    return Unexpected(failure(std::move(located.error().message)));
}

// `text` cut to its first `max_lines` lines, terminators kept; true when it was cut.
bool cut_to_lines(std::string& text, std::int64_t max_lines) {
    auto lines = tool_lines(text, true);
    if (static_cast<std::int64_t>(lines.size()) <= max_lines) return false;
    std::size_t keep = 0;
    if (max_lines > 0) {
        std::string_view last = lines[static_cast<std::size_t>(max_lines) - 1];
        keep = static_cast<std::size_t>(last.data() - text.data()) + last.size();
    }
    text.resize(keep);
    return true;
}

// ---- Chunk text ----------------------------------------------------------------------------

constexpr std::string_view RULE = "==================================================";

std::string chunk_footer(const std::string& shown, std::int64_t start_line, std::int64_t end_line,
                         std::int64_t total_lines, std::int64_t max_lines) {
    std::string footer = fmt::format("\n{}\n", RULE);
    if (start_line > 1)
        footer +=
            fmt::format("Previous chunk: read_file_chunked('{}', start_line={}, max_lines={})\n",
                        shown, std::max<std::int64_t>(1, start_line - max_lines), max_lines);
    if (end_line < total_lines)
        footer += fmt::format("Next chunk: read_file_chunked('{}', start_line={}, max_lines={})\n",
                              shown, end_line + 1, max_lines);
    return footer;
}

// ---- Glob ----------------------------------------------------------------------------------

struct GlobError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

// The components of `pattern`; consecutive "**" are one, since each already reaches every depth.
std::vector<std::string> pattern_components(std::string_view pattern) {
    if (pattern.empty()) throw GlobError("empty pattern");
    if (pattern.find('\0') != std::string_view::npos)
        throw GlobError("pattern holds a zero character");
    if (pattern.front() == '/') throw GlobError("absolute pattern: " + std::string(pattern));
    std::vector<std::string> components;
    for (auto part : text::split(pattern, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..")
            throw GlobError("pattern must stay below the directory: " + std::string(pattern));
        if (part == "**" && !components.empty() && components.back() == "**") continue;
        components.emplace_back(part);
    }
    if (components.empty()) throw GlobError("empty pattern: " + std::string(pattern));
    return components;
}

// One glob over a directory tree. Links are listed but never entered, so a link to "/" cannot
// turn a listing into a walk of the machine, and the walk ends with a failure once it has seen
// its bound of directory entries.
class Glob {
  public:
    explicit Glob(std::size_t max_entries) : max_entries_(max_entries) {}

    std::set<fs::path> run(const fs::path& directory, std::string_view pattern) {
        const auto components = pattern_components(pattern);
        std::set<fs::path> current{directory};
        for (std::size_t i = 0; i < components.size(); ++i)
            current = step(current, components[i], i + 1 == components.size());
        return current;
    }

  private:
    // The names in `directory`, in listing order; nothing when it cannot be listed.
    std::vector<std::string> names_in(const fs::path& directory) {
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            if (++visited_ > max_entries_)
                throw GlobError(
                    fmt::format("pattern reaches more than {} entries; narrow it", max_entries_));
            names.push_back(it->path().filename().native());
        }
        return names;
    }

    void collect_directories_below(const fs::path& directory, std::set<fs::path>& out) {
        out.insert(directory);
        for (const auto& name : names_in(directory))
            if (file_status::directory_entry_at(directory / name))
                collect_directories_below(directory / name, out);
    }

    // The last component keeps whatever it names (links included: the listing decides what
    // they lead to); any other keeps only real directories, the ones the walk may enter.
    static bool wanted(const fs::path& candidate, bool last) {
        if (!last) return file_status::directory_entry_at(candidate);
        auto kind = tool_files::path_kind(candidate);
        return kind && *kind != tool_files::PathKind::missing;
    }

    std::set<fs::path> step(const std::set<fs::path>& parents, const std::string& component,
                            bool last) {
        std::set<fs::path> matched;
        for (const auto& parent : parents) {
            if (component == "**") {
                collect_directories_below(parent, matched);
            } else if (!has_wildcard(component)) {
                if (wanted(parent / component, last)) matched.insert(parent / component);
            } else {
                fnmatch::Pattern name_pattern(component);
                for (const auto& name : names_in(parent))
                    if (name_pattern.matches(name) && wanted(parent / name, last))
                        matched.insert(parent / name);
            }
        }
        return matched;
    }

    std::size_t max_entries_;
    std::size_t visited_ = 0;
};

bool resolves_inside(const fs::path& path, const fs::path& root) {
    auto resolved = tool_files::resolve(path);
    return resolved && tool_files::is_inside(*resolved, root);
}

std::vector<std::string> list_matching_files(const fs::path& directory, const fs::path& repo_root,
                                             std::string_view pattern, std::size_t max_entries) {
    auto root = tool_files::resolve(repo_root);
    if (!root) throw GlobError(root.error());
    std::vector<std::string> results;
    for (const auto& match : Glob(max_entries).run(directory, pattern)) {
        auto kind = tool_files::path_kind(match);
        if (!kind || *kind != tool_files::PathKind::regular_file) continue;
        if (!resolves_inside(match, *root)) continue;
        if (auto relative = tool_files::relative_path_text(match, *root))
            results.push_back(std::move(*relative));
    }
    std::sort(results.begin(), results.end());
    return results;
}

}  // namespace

bool detail::is_hidden_file(const fs::path& path) {
    return path.filename().native().starts_with('.');
}

bool is_image_file(const fs::path& path) {
    const std::string name = path.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    std::string suffix = text::lower(std::string_view(name).substr(dot));
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), suffix) !=
           IMAGE_EXTENSIONS.end();
}

ToolResult read_file(const fs::path& path, const fs::path& repo_root, std::int64_t max_lines,
                     std::string_view encoding, bool silent) {
    auto located = confine(path, repo_root);
    if (!located) return std::move(located.error());
    if (auto refusal = refuse_to_read(path, *located, silent)) return std::move(*refusal);

    auto capped = read_capped_text(located->resolved, encoding_named(encoding), MAX_CHARS);
    if (!capped) return read_failure_result(capped.error(), path.native(), silent);
    std::optional<std::string> notice;
    if (capped->cut) notice = fmt::format("Truncated at {} characters", MAX_CHARS);
    if (cut_to_lines(capped->text, max_lines))
        notice = fmt::format("Truncated at {} lines", max_lines);
    return ToolResult{.success = true, .data = std::move(capped->text), .error = notice};
}

ToolResult read_file_chunked(const fs::path& path, const fs::path& repo_root,
                             std::int64_t start_line, std::int64_t max_lines,
                             std::string_view encoding, bool silent) {
    start_line = std::max<std::int64_t>(start_line, 1);
    auto located = confine(path, repo_root);
    if (!located) return std::move(located.error());
    if (auto refusal = refuse_to_read(path, *located, silent)) return std::move(*refusal);

    // Lines after the window are counted up to 100 more, to tell whether a next window exists.
    LineWindow window(start_line, max_lines,
                      saturating::add(saturating::add(start_line, max_lines), 100), MAX_CHARS);
    auto read = read_decoded(located->resolved, encoding_named(encoding),
                             [&](std::string_view piece) { return window.feed(piece); });
    if (!read) return read_failure_result(read.error(), path.native(), silent);
    window.finish();
    const std::int64_t total_lines = window.total_lines();
    if (start_line > total_lines)
        return failure(
            fmt::format("start_line {} is beyond file length ({} lines)", start_line, total_lines));
    const auto& lines = window.lines();
    const std::int64_t end_line = start_line - 1 + static_cast<std::int64_t>(lines.size());

    const std::string shown = path.native();
    std::string chunk = fmt::format("# File: {}\n# Lines {}-{} of {}\n{}\n", shown, start_line,
                                    end_line, total_lines, RULE);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) chunk += '\n';
        chunk += fmt::format("{:>6}| {}", start_line + static_cast<std::int64_t>(i), lines[i]);
    }
    chunk += chunk_footer(shown, start_line, end_line, total_lines, max_lines);
    return ToolResult{.success = true, .data = std::move(chunk)};
}

ToolResult list_files(const fs::path& path, const fs::path& repo_root, std::string_view pattern,
                      std::size_t max_entries) {
    const std::string shown = path.native();
    auto located = tool_files::locate(path, repo_root);
    if (!located) return failure(std::move(located.error().message));
    if (located->kind == tool_files::PathKind::missing)
        return failure("Directory not found: " + shown);
    if (located->kind != tool_files::PathKind::directory)
        return failure("Not a directory: " + shown);
    try {
        return ToolResult{
            .success = true,
            .data = list_matching_files(located->resolved, repo_root, pattern, max_entries)};
    } catch (const GlobError& error) {
        return failure("Cannot list directory '" + shown + "': " + error.what());
    }
}

}  // namespace tavrin::file_tools
