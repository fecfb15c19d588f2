#pragma once
// Reading a whole JSON or YAML document from a file: bounded and regular files only (as
// `bounded_file` reads them), strictly UTF-8, then parsed. Callers that only want the document
// or nothing test the result; callers that explain a failure find which step refused and why.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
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

// The document of the file at `path`, at most `max_bytes` long. An empty YAML file is a null
// document.
Expected<Value, Failure> read(const fs::path& path, Format format, std::size_t max_bytes);

// The same for a file the tool keeps under `root` (a repository), read as rooted_file::read
// reads it: a missing file fails as bounded_file says it (no such file), and one left alone
// (a link, or not a regular file, said once) fails with rooted_file::refused_error().
Expected<Value, Failure> read(const fs::path& root, const fs::path& path, Format format,
                              std::size_t max_bytes);

}  // namespace tavrin::document_file
