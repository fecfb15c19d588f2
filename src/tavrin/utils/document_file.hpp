#pragma once
// Reading a whole JSON or YAML document from a repository's file: bounded and regular files only,
// never through a link (as `repository_files` reads them), strictly UTF-8, then parsed. Callers
// that only want the document or nothing test the result; callers that explain a failure find which
// step refused and why.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::document_file {

namespace fs = std::filesystem;

enum class Format { json, yaml };

struct Failure {
    enum class Step { read, decode, parse };
    Step step;
    // Why the read failed (missing, refused, too large); only for Step::read.
    std::optional<bounded_file::ReadError> read_error;
    // For people, naming the file: "cannot read: <why> [<path>]", "<path> is not valid UTF-8
    // text", or the parser's message.
    std::string message;
};

// The document of the repository's file `path`, at most `max_bytes` long, read as
// RepositoryFiles::read reads it: a missing file fails as the system says it (no such file),
// and one left alone (a link, or not a regular file, said once) fails with
// repository_files::refused_error(). An empty YAML file is a null document.
Expected<Value, Failure> read(const repository_files::RepositoryFiles& files, const fs::path& path,
                              Format format, std::size_t max_bytes);

}  // namespace tavrin::document_file
