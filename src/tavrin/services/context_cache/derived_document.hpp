#pragma once
// The derived form of a cached document: the mapping its YAML text parses into, kept in a
// compact binary form (value_binary), so that a view on a large project loads the map or the
// state without parsing megabytes of YAML on every run. Only the writer of the cache writes it,
// never a reader, and only in the user's own folder (paths::derived_file): a repository may carry
// any file beside its documents, so nothing found there is believed over the YAML. A derived
// file carries the identity of the text it came from (its length and SHA-256) and of the tool
// that wrote it, a check of its own bytes, and the path of its document, by which the writer
// knows the files whose documents are gone: one that does not match the document as it now
// stands, or that is damaged, is ignored and the YAML is read as if it were not there. A cache
// written before derived files existed simply has none.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::context_cache {

namespace fs = std::filesystem;

// The most values a derived document may hold, at every depth together: the real documents of
// the largest size the cache reads hold a few million, and a decoder stopping here never builds
// more than this machine can hold, whatever the bytes say.
inline constexpr std::size_t DERIVED_MAX_VALUES = std::size_t{4} << 20;

// The mapping of the document at `document`, read from its derived file; none when there is no
// derived file, or one that is stale, damaged or from another version of the tool (with one
// DEBUG line for the last three), and when the document is a file the YAML road refuses (the
// document is read as its repository's file: context_cache::files_of). The document's bytes
// are hashed, a piece at a time, never parsed.
std::optional<Map> read_derived(const fs::path& document);
// The encoded mapping of a derived file, and the most values its decoder may make of it.
struct DerivedEncoding {
    std::string bytes;
    std::size_t max_values = DERIVED_MAX_VALUES;
};
// The same file's encoded mapping (value_binary), checked alike but not decoded, for a reader
// that walks a few parts of a large document in place (value_binary::Encoded, given
// `max_values`). The encoding still has to be walked with care: a check that matches only says
// it is the one written.
std::optional<DerivedEncoding> read_derived_encoding(const fs::path& document);

// Writes, through a temporary file and a rename, the derived file of the document that was just
// written at `document` with `text`, whose mapping is `mapping` (what yaml::load makes of that
// text; text that is not UTF-8, or a mapping of more than DERIVED_MAX_VALUES values, gets no
// derived file). The folder is created owner-only and the file readable by its owner alone. A
// derived file that already says the same is left alone; after a new one is written, the derived
// files whose documents no longer exist (a repository deleted or moved) are removed. Never
// raises: the derived file only saves time, and a failed write leaves the YAML to be read.
void write_derived(const fs::path& document, std::string_view text, const Map& mapping);

namespace detail {

// The derived file's bytes for the document at `document`, its `text` and the encoding
// (value_binary) of its mapping, `payload`.
std::string derived_bytes_of_encoding(const fs::path& document, std::string_view text,
                                      std::string_view payload);

}  // namespace detail

}  // namespace tavrin::context_cache
