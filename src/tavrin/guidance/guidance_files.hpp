#pragma once
// Helpers shared by the guidance writers: how a record value reads in a sentence, line
// endings, and a repository's file read as UTF-8 or written whole. Not for use outside the
// guidance writers and the workspace seeding.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/repository_files.hpp"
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

// The whole repository file `path` as `files` read it (never through a link they do not follow,
// only a regular file); none when it does not exist. Throws repository_files::LeftAlone for a
// refused file (said once), std::filesystem::filesystem_error, saying why, when it cannot be read
// (also when it is larger than a document may be) and std::runtime_error when it is not valid
// UTF-8.
std::optional<std::string> read_utf8(const repository_files::RepositoryFiles& files,
                                     const fs::path& path);

// The whole file, or none when read_utf8 would throw or finds nothing.
std::optional<std::string> try_read_utf8(const repository_files::RepositoryFiles& files,
                                         const fs::path& path);

// Replaces the repository file `path` through a temporary file beside it and a rename, as
// `files` write it, creating missing folders when asked; throws repository_files::LeftAlone for
// a refused file and std::filesystem::filesystem_error on failure.
void write_whole_file(const repository_files::RepositoryFiles& files, const fs::path& path,
                      std::string_view content, bool create_parents = true);

}  // namespace tavrin::guidance::detail
