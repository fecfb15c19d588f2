#pragma once
// The one reader of the cached state, map and rules documents: the state views, the rules
// gate's impact, the MCP server and the deprecated `show` views all read these files here, so
// that what an agent and a person see of them agree. Each is a file of the repository whose
// tool folder holds it (paths::repository_root_of), read as repository_files reads it: never
// through a link on the way from that repository's root, and only a regular file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_cache {

namespace fs = std::filesystem;

// The files of the repository that holds `cache_file` in its tool folder.
repository_files::RepositoryFiles files_of(const fs::path& cache_file);

// One cached YAML document as a mapping: an empty document is an empty mapping; a missing,
// unreadable, non-UTF-8, malformed or non-mapping document is none. Read from the document's
// derived file when the cache writer left one that matches it. Never raises.
std::optional<Map> read_cached_map(const fs::path& path);
// The same, saying why there is none: the reader's message naming the file, or "<path> is not a
// YAML mapping".
Expected<Map, std::string> read_cached_map_or_why(const fs::path& path);
// The same document for a view that reads only the entries at `dot_paths` ("a.b" is the member
// "b" of the member "a"): from a matching derived file, the mapping holds those entries alone,
// each with the mappings that lead to it, found where they lie and built without the rest; from
// the YAML, the whole mapping. Either way an entry reads the same at its dot path. Never raises.
std::optional<Map> read_cached_entries(const fs::path& path,
                                       const std::vector<std::string>& dot_paths);
// The same for a view that reads only the top-level members named by `keys` (the map's keys are
// element dot paths themselves): from a matching derived file, those members alone; from the
// YAML, the whole mapping. Never raises.
std::optional<Map> read_cached_members(const fs::path& path, const std::vector<std::string>& keys);
// The same for the document's text: what the YAML road makes of it.
std::optional<Map> cached_map_of(std::string_view text);

// Why a cache file cannot be shown to a person: missing, or the reason it cannot be read.
struct CacheTextError {
    bool missing = false;
    std::string reason;  // empty when missing
};

// A cache file's text with its line ends read as LF; none when it is missing, unreadable, not a
// regular file (a FIFO never blocks the read), larger than the cache limit or not UTF-8.
std::optional<std::string> read_cache_text(const fs::path& file);
// The same, read through `files`, the files of the repository it belongs to.
std::optional<std::string> read_cache_text(const repository_files::RepositoryFiles& files,
                                           const fs::path& file);
// The same, saying why there is none.
Expected<std::string, CacheTextError> read_cache_text_or_why(const fs::path& file);
Expected<std::string, CacheTextError> read_cache_text_or_why(
    const repository_files::RepositoryFiles& files, const fs::path& file);

// That text as a mapping (an empty document is an empty one), or why it is none: "not valid
// YAML (<parser's message>)" or "not a YAML mapping".
Expected<Map, std::string> parse_cache_map(std::string_view text);

}  // namespace tavrin::context_cache
