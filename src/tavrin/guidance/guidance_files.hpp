#pragma once
// Helpers shared by the guidance writers: how a record value reads in a sentence, line
// endings, UTF-8 reading, and a repository's file read or written never through a link. Not for
// use outside the guidance writers and the workspace seeding.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::guidance::detail {

namespace fs = std::filesystem;

// A record value inside a sentence: text as it is, null as nothing, anything else in its
// quoted form (a number as its digits).
std::string plain_text(const Value& value);

// The line ending of a text: that of its first line break ("\r\n", "\r" or "\n"); "\n" when
// it has none.
std::string_view line_ending_of(std::string_view text);

// `text` (with "\n" line breaks) with every line break written as `line_ending`.
std::string with_line_ending(std::string_view text, std::string_view line_ending);

// The whole file; throws std::filesystem::filesystem_error, saying why, when it cannot be read
// (also when it is no regular file or is larger than a document may be) and std::runtime_error
// when it is not valid UTF-8.
std::string read_utf8(const fs::path& path);

// Replaces the file through a temporary file beside it and a rename (a link in its place is
// replaced, not followed), creating missing parent directories when asked; throws
// std::filesystem::filesystem_error on failure.
void write_whole_file(const fs::path& path, std::string_view content, bool create_parents = true);

// A file of the repository that the writers leave alone: a link on the way to it or in its
// place, or not a regular file. The refusal has been said, once; what() is "<path>: left alone".
class LeftAlone : public std::runtime_error {
  public:
    explicit LeftAlone(const fs::path& path);
};

// The whole file `path` under `repo_root`, opened as read_utf8 reads, never through a link on
// the way or in its place; none when it does not exist. A refused file throws LeftAlone.
std::optional<std::string> read_rooted_utf8(const fs::path& repo_root, const fs::path& path);

// The whole file, or none when read_rooted_utf8 would throw or finds nothing.
std::optional<std::string> try_read_rooted_utf8(const fs::path& repo_root, const fs::path& path);

// The file `path` under `repo_root` replaced as write_whole_file does (missing folders made),
// once no link is on the way to it nor in its place; a refused file throws LeftAlone.
void write_rooted_file(const fs::path& repo_root, const fs::path& path, std::string_view content);

}  // namespace tavrin::guidance::detail
