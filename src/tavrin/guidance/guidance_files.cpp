#include "tavrin/guidance/guidance_files.hpp"

#include <stdexcept>
#include <system_error>

#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/rooted_file.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::guidance::detail {

std::string plain_text(const Value& value) {
    if (value.is_string()) return value.as_string();
    if (value.is_null()) return "";
    return repr(value);
}

std::string_view line_ending_of(std::string_view text) {
    const std::size_t at = text.find_first_of("\r\n");
    if (at == std::string_view::npos || text[at] == '\n') return "\n";
    return text.substr(at + 1).starts_with('\n') ? "\r\n" : "\r";
}

std::string with_line_ending(std::string_view text, std::string_view line_ending) {
    if (line_ending == "\n") return std::string(text);
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            converted += line_ending;
        else
            converted += c;
    }
    return converted;
}

std::string read_utf8(const fs::path& path) {
    auto content = bounded_file::read(path, bounded_file::DOCUMENT_MAX_BYTES);
    if (!content) throw bounded_file::to_exception("cannot read file", path, content.error());
    if (!text::is_valid_utf8(*content))
        throw std::runtime_error("'" + path.string() + "' is not valid UTF-8");
    return std::move(*content);
}

void write_whole_file(const fs::path& path, std::string_view content, bool create_parents) {
    atomic_file::write_or_throw(path, content, {.create_parents = create_parents},
                                "cannot write file");
}

LeftAlone::LeftAlone(const fs::path& path) : std::runtime_error(path.string() + ": left alone") {}

std::optional<std::string> read_rooted_utf8(const fs::path& repo_root, const fs::path& path) {
    auto content = rooted_file::read(repo_root, path, bounded_file::DOCUMENT_MAX_BYTES);
    if (!content) {
        if (rooted_file::is_refused(content.error().code)) throw LeftAlone(path);
        throw bounded_file::to_exception("cannot read file", path, content.error());
    }
    if (*content && !text::is_valid_utf8(**content))
        throw std::runtime_error("'" + path.string() + "' is not valid UTF-8");
    return std::move(*content);
}

std::optional<std::string> try_read_rooted_utf8(const fs::path& repo_root, const fs::path& path) {
    try {
        return read_rooted_utf8(repo_root, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_rooted_file(const fs::path& repo_root, const fs::path& path, std::string_view content) {
    if (auto written = rooted_file::write(repo_root, path, content, {.create_parents = true});
        !written) {
        if (rooted_file::is_refused(written.error())) throw LeftAlone(path);
        throw fs::filesystem_error("cannot write file", path, written.error());
    }
}

}  // namespace tavrin::guidance::detail
