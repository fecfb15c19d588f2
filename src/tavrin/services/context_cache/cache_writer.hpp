#pragma once
// The local context cache, write side: the project context the hosted service delivered becomes
// files in the repository (the architecture summary, the system context and mappings, the
// declarative artifacts, the specs and the canonical docs), each written only when its text
// changed, and the `cache` section of the local configuration records when and what was synced.
//
// Writing only on change matters: the desktop app watches .tavrin/ and drops its read cache on
// every change there, so an unchanged rewrite would set off read, rewrite, change, read again.
// This is the one service that prints: its skip warnings go to the shared console.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_cache {

namespace fs = std::filesystem;

// Names and their markdown texts in the order they are written; each name appears once.
using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// What the refresh logs about the batch rows it skips; the read path skips them silently.
struct RowWarnings {
    std::string_view malformed;  // a row that is not a map, as it stands
    std::string_view unsafe;     // followed by the quoted name that is not a change-spec slug
};

// The usable rows of one array of a specs batch (`rows`: its "specs" or "canonical_docs"): maps
// whose `key_field` ("domain" or "name") is a change-spec slug and whose content is non-empty
// text, in order, a later row of a name replacing the earlier one in its place. Anything but a
// list has none. With `warnings`, a row that is no map or has an unsafe name is logged.
NamedTexts usable_rows(const Value& rows, std::string_view key_field,
                       const RowWarnings* warnings = nullptr);

// What one call writes besides the architecture summary. Each member left empty is skipped.
struct CacheWrite {
    // {"systems": [system maps]}: system-context.md and system-mappings.yaml.
    Value system_context;
    // Artifact name -> its YAML text as served; none for one not delivered this time.
    api_client::ArtifactContent declarative_state;
    // Spec domain -> spec.md text, and canonical doc name -> its text: separate namespaces.
    NamedTexts specs;
    NamedTexts canonical_docs;
    // Merged into the stored entity tags and fetch statuses, key by key.
    api_client::EntityTags etags;
    api_client::ArtifactStatuses fetch_statuses;
    // Set only by the read-path hydration: one fetched item must neither blank the architecture
    // summary (its context is empty) nor make the whole cache look freshly synced, so
    // architecture.txt is left alone and the `cache` section only gains the given tags and
    // statuses.
    bool hydration = false;
    // What the specs answer served ({SERVED_SPECS: [domain...], SERVED_CANONICAL_DOCS:
    // [name...]}), stored under the section's SERVED_KEY; none keeps what the last answer stored.
    std::optional<Map> served;
};

// Where the cache section remembers the names the last specs answer served, so that a refresh
// can tell a spec or doc deleted since then and fetch them again.
inline constexpr std::string_view SERVED_KEY = "served";
inline constexpr std::string_view SERVED_SPECS = "specs";
inline constexpr std::string_view SERVED_CANONICAL_DOCS = "canonical_docs";

// Writes the cache files of the repository of `files` and then stamps the `cache` section
// (last_synced now, stale_after_hours kept or 24, etags and fetch_status merged, the served names
// replaced when given and kept otherwise; every other member dropped) under the configuration's
// lock. An artifact that is not YAML or not a mapping, and a spec domain or doc name that is not
// a change-spec slug, are skipped with warnings and touch no file; a file or folder `files`
// refuse (a link, not a regular file) is skipped, its refusal said once, and so is the stamp of a
// configuration left alone. Every other failure (a directory or file that cannot be written, a
// `context` architecture or system of the wrong shape) reaches the caller and leaves the section
// as it was; files written before it keep their new content.
void write_cache_files(const repository_files::RepositoryFiles& files, const Map& context,
                       const CacheWrite& write = {});

// What became of one cache file.
enum class Written { yes, unchanged, left_alone };

// Writes the repository's file `path` through a temporary file and a rename, as `files` write
// it (by default into a folder that must exist). A file they refuse is left as it is and
// skipped, its refusal said once: left_alone. Any other failure raises std::filesystem_error.
Written write_cache_file(const repository_files::RepositoryFiles& files, const fs::path& path,
                         std::string_view content,
                         const atomic_file::WriteOptions& options = {.create_parents = false});

// write_cache_file unless the file already holds `content`, its line ends (CR LF, lone CR) read
// as LF. A file that cannot be read, or is not UTF-8, counts as changed.
Written write_if_changed(const repository_files::RepositoryFiles& files, const fs::path& path,
                         std::string_view content,
                         const atomic_file::WriteOptions& options = {.create_parents = false});

namespace detail {

// The architecture summary with inline style markup: a heading, then the elements, connections
// and decisions of `architecture` (a list of elements, or a map of the three lists). Values are
// inserted as they are, brackets included. Another kind of value, a section that is not a list
// or an item that is not a map raises std::invalid_argument.
std::string format_architecture_rich(const Value& architecture);
// The name the cache writer knows the formatter by.
inline constexpr auto& format_architecture_txt = format_architecture_rich;

// A stored stamp read as an ISO 8601 time, each "Z" taken as "+00:00"; none when it is not text
// or does not parse.
std::optional<DateTime> parse_stamp(const Value& stamp);

}  // namespace detail

}  // namespace tavrin::context_cache
