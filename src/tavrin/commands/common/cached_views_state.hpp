#pragma once
// The cached-view renderers of the state document: the repository's cache located for the state
// views, one category of the state as a summary or in full (with the map's file evidence), a
// mapping laid out as indented lines, and one evidence item of the map. Every text taken from
// the cache is escaped before it enters the markup these return.

#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::cached_views {

struct SyncedCache {
    std::filesystem::path repo_root;
    std::filesystem::path cache_dir;   // the platform directory, whether it exists or not
    local_config::LocalConfig config;  // the repository-local configuration, read as stored
};

// The repository of the working directory, its cache directory and its local configuration.
// Stops the command only outside a repository (errors::CommandError "Not in a git
// repository"); the views report missing cache files themselves.
SyncedCache require_synced_cache();

// A state document, or a subset of one (`metadata` and one category), as console markup.
// Compact: per category its entries, each with its slug, type and description. Full: every
// field of each entry (facts, relationships and the rest) and, from `map_data`, the files that
// realise the entry.
std::string format_declarative_state(const Map& state, const Map* map_data = nullptr,
                                     bool compact = false);

// Appends one line per key of `data` to `lines`, `indent` spaces in; nested mappings and lists
// continue on the lines below their key, two spaces further in.
void render_dict(const Map& data, std::vector<std::string>& lines, int indent = 0);

// The code map as console markup: each element dot-path in bold, in stored order, with its
// evidence files beneath it. Exactly "No map entries." when the map holds none.
std::string format_declarative_map(const Map& map_data);

// Warns on the console when the local configuration, as the command read it, calls the cache
// stale; says nothing when there is no cache yet or its age is unknown.
void check_cache(const SyncedCache& cache);

// One evidence item of the map on one line: a record's file with its methods and role, or a
// plain path.
std::string format_file_entry(const Value& item);

}  // namespace tavrin::cached_views
