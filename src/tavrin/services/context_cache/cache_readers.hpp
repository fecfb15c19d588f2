#pragma once
// The local context cache, read side: what the browsing commands read from the files the cache
// writer leaves, and whether the last sync is too old. A reader reports a miss through its
// result (the caller may then hydrate and read again); none of them fetches, writes, prints or
// fails over a missing, unreadable, undecodable or malformed file.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_cache {

namespace fs = std::filesystem;

struct StateCategory {
    Value value;  // the category's value as loaded; null when absent or unreadable
    // False only when there is no state file at all: never synced or analysed.
    bool cache_present = false;
};

// One member of the cached state document, looked up by exactly that key.
StateCategory read_state_category(const repository_files::RepositoryFiles& files,
                                  std::string_view category);
// The members named `categories` (each named once), in that order, from one read of the
// document.
std::vector<StateCategory> read_state_categories(const repository_files::RepositoryFiles& files,
                                                 std::span<const std::string_view> categories);

// The cached diagram when it is a YAML mapping; none otherwise.
std::optional<Map> read_diagram(const repository_files::RepositoryFiles& files);

struct SpecListing {
    std::string domain;
    std::optional<std::string> updated_at;  // spec.md's modification time; none when unknown
    friend bool operator==(const SpecListing&, const SpecListing&) = default;
};

// Every specs subdirectory holding a spec.md, sorted by domain, read through `files`.
std::vector<SpecListing> list_cached_specs(const repository_files::RepositoryFiles& files);

struct CachedText {
    std::optional<std::string> content;  // line ends read as LF
    std::optional<std::string> updated_at;
    friend bool operator==(const CachedText&, const CachedText&) = default;
};

// One cached spec, or canonical doc, by a name that is a change-spec slug; any other name
// misses without touching the file system. Read as list_cached_specs reads.
CachedText read_cached_spec(const repository_files::RepositoryFiles& files,
                            std::string_view domain);
CachedText read_cached_canonical_doc(const repository_files::RepositoryFiles& files,
                                     std::string_view name);

// Whether the configuration's cache.last_synced is more than cache.stale_after_hours (24 by
// default) before `now`; none when there is no sync time. A time or limit that cannot be used
// (not text, not an ISO 8601 time with a UTC offset, a limit that is no number) counts as
// stale. A `cache` member that is set but not a map raises std::invalid_argument.
std::optional<bool> is_cache_stale(const local_config::LocalConfig& config,
                                   time::TimePoint now = time::now());

}  // namespace tavrin::context_cache
