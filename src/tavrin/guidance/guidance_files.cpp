/*
 * Reads and writes whole guidance files through the repository's file access and carries their
 * line endings across a rewrite. A writer reads the old text, takes its line ending, composes new
 * text with "\n" breaks and converts that before writing it back.
 */
#include "tavrin/guidance/guidance_files.hpp"

#include <stdexcept>
#include <system_error>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::guidance::detail {

std::string plain_text(const Value& value) {
    if (value.is_string()) return value.as_string();
    if (value.is_null()) return "";
    return repr(value);
}

std::string_view line_ending_of(std::string_view text) {
    // The result always views a literal, never `text`, so it may outlive the text it was taken
    // from.
    const std::size_t at = text.find_first_of("\r\n");
    if (at == std::string_view::npos || text[at] == '\n') return "\n";
    // In "a\r\nb" the first break is the "\r" at 1 and a "\n" follows, giving "\r\n"; a "\r" at
    // the very end gives "\r".
    return text.substr(at + 1).starts_with('\n') ? "\r\n" : "\r";
}

std::string with_line_ending(std::string_view text, std::string_view line_ending) {
    if (line_ending == "\n") return std::string(text);
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    // Only "\n" is replaced, so a "\r\n" already in `text` would become "\r\r\n" when converting
    // to "\r\n".
    for (char c : text) {
        if (c == '\n')
            converted += line_ending;
        else
            converted += c;
    }
    return converted;
}

std::optional<std::string> read_utf8(const repository_files::RepositoryFiles& files,
                                     const fs::path& path) {
    auto content = files.read(path, bounded_file::DOCUMENT_MAX_BYTES);
    if (!content) {
        if (repository_files::is_refused(content.error().code))
            throw repository_files::LeftAlone(path);
        throw bounded_file::to_exception("cannot read file", path, content.error());
    }
    // A successful read can still hold no file; that passes through as none, and only actual
    // content is checked.
    if (*content && !text::is_valid_utf8(**content))
        throw std::runtime_error("'" + path.string() + "' is not valid UTF-8");
    return std::move(*content);
}

std::optional<std::string> try_read_utf8(const repository_files::RepositoryFiles& files,
                                         const fs::path& path) {
    try {
        return read_utf8(files, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_whole_file(const repository_files::RepositoryFiles& files, const fs::path& path,
                      std::string_view content, bool create_parents) {
    files.write_or_throw(path, content, {.create_parents = create_parents}, "cannot write file");
}

}  // namespace tavrin::guidance::detail
