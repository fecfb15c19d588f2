#pragma once
// The derived form of a cached document: the mapping its YAML text parses into, kept in a
// compact binary form (value_binary) beside it, so that a view on a large project loads the map
// or the state without parsing megabytes of YAML on every run. Only the writer of the cache
// writes it, never a reader. It carries the identity of the text it came from (its length and
// SHA-256) and of the tool that wrote it, and a check of its own bytes: a derived file that does
// not match the document as it now stands, or that is damaged, is ignored and the YAML is read
// as if it were not there. A cache written before derived files existed simply has none.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::context_cache {

namespace fs = std::filesystem;

// Where the derived form of the cached document at `document` lives: in the derived folder
// beside it, named for the document.
fs::path derived_path(const fs::path& document);

// The mapping of the document at `document`, read from its derived file; none when there is no
// derived file, or one that is stale, damaged or from another version of the tool (with one
// DEBUG line for the last three), and when the document is a file the YAML road refuses. The
// document's bytes are hashed, a piece at a time, never parsed.
std::optional<Map> read_derived(const fs::path& document);
// The encoded mapping of a derived file, and the most values the text of its document can make
// (yaml::most_values): a derived file holding more was never derived from that text, and is
// damaged however well its check matches.
struct DerivedEncoding {
    std::string bytes;
    std::size_t max_values = 0;
};
// The same file's encoded mapping (value_binary), checked alike but not decoded, for a reader
// that walks a few parts of a large document in place (value_binary::Encoded, given
// `max_values`). The encoding still has to be walked with care: a check that matches only says
// it is the one written.
std::optional<DerivedEncoding> read_derived_encoding(const fs::path& document);

// Writes, through a temporary file and a rename, the derived file of the document that was just
// written at `document` with `text`, whose mapping is `mapping` (what yaml::load makes of that
// text; text that is not UTF-8 gets no derived file). A derived file that already says the same is
// left alone; a derived folder that is a link is refused, as every folder of the tool under
// `repo_root`. Never raises: the derived file only saves time, and a failed write leaves the YAML
// to be read.
void write_derived(const fs::path& repo_root, const fs::path& document, std::string_view text,
                   const Map& mapping);

namespace detail {

// The derived file's bytes for `text` and its `mapping`.
std::string derived_bytes(std::string_view text, const Map& mapping);
// The same for the mapping's encoding (value_binary) `payload`.
std::string derived_bytes_of_encoding(std::string_view text, std::string_view payload);

}  // namespace detail

}  // namespace tavrin::context_cache
