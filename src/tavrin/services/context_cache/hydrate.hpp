#pragma once
// Read-path hydration: when a browsing view misses an item in the local cache, fetch just that
// item (or the one batch that carries it), write it through the cache writer and answer whether
// it is there now. Each requested item has its own guard: a failed attempt stamps its key in a
// small marker file, and for HYDRATE_ATTEMPT_TTL_SECONDS after the stamp a repeated request
// answers false at once, with no request and no write, so that an item the service does not
// have is not fetched again on every read. A success removes its key; `force` always attempts.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_cache {

namespace fs = std::filesystem;

inline constexpr int HYDRATE_ATTEMPT_TTL_SECONDS = 60;

struct HydrateOptions {
    // Attempt even inside the window (an explicit sync or refresh); the outcome is recorded.
    bool force = false;
    // The current time, for the stamps and the window.
    std::function<time::TimePoint()> clock = time::now;
};

// The declarative artifact `artifact` ("tavrinstate", "tavrinmap", "tavrinrules",
// "tavrindiagram"), fetched alone and unconditionally; true when it was delivered and handed
// to the cache writer. The key and the linked project come from `config`, the repository's
// configuration as the caller read it, and the environment and global settings. No API key or
// no linked project gives false and stamps nothing, since no request was made. A refused
// service URL
// (errors::CommandError) and errors of the cache writer or the marker file reach the caller.
bool hydrate_declarative_cache(const repository_files::RepositoryFiles& files,
                               const local_config::LocalConfig& config, std::string_view artifact,
                               const HydrateOptions& options = {});

// The specs batch: every usable spec is written; true when `domain` arrived (without a domain:
// when any spec did).
bool hydrate_specs_cache(const repository_files::RepositoryFiles& files,
                         const local_config::LocalConfig& config,
                         std::optional<std::string_view> domain = {},
                         const HydrateOptions& options = {});

// The same batch's canonical docs, by `name`.
bool hydrate_canonical_docs_cache(const repository_files::RepositoryFiles& files,
                                  const local_config::LocalConfig& config,
                                  std::optional<std::string_view> name = {},
                                  const HydrateOptions& options = {});

// Deletes the marker file of the repository of `files`, so that no read stays suppressed after
// a refresh fixed the cause. A failure to delete is ignored.
void clear_all_hydrate_attempts(const repository_files::RepositoryFiles& files);

namespace detail {

// The marker file as a map of key to stamp; an empty map when it is missing, unreadable, not
// YAML or not a map.
Map read_hydrate_attempts(const repository_files::RepositoryFiles& files);
// Replaces the marker file (through a temporary file) with `attempts` as block YAML. A marker
// that is left alone (a link on the way, said once) stays as it is.
void write_hydrate_attempts(const repository_files::RepositoryFiles& files, const Map& attempts);
// Whether `key` holds a text stamp less than the window before `now` (a stamp in the future
// counts as recent).
bool recently_attempted(const repository_files::RepositoryFiles& files, std::string_view key,
                        time::TimePoint now);

}  // namespace detail

}  // namespace tavrin::context_cache
