#pragma once
// OpenCode's two session stores, only ever read: the global store ~/.local/share/opencode/
// opencode.db, one database for all of a user's projects whose `session` rows name their
// project folder, and the older per-repository store, an SQLite file in the repository's
// `.opencode` folder. Here they are found, opened and probed; the adapter's views build on it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/sqlite.hpp"

namespace tavrin::opencode {

namespace fs = std::filesystem;

// How long a statement waits for OpenCode's lock on the global store.
inline constexpr std::chrono::milliseconds GLOBAL_STORE_BUSY_TIMEOUT{1000};

// The global store's path when a regular file stands there, else none. Opens nothing. Throws
// when the home directory cannot be found or the file cannot be examined.
std::optional<fs::path> current_db();

// A read-only connection to the global store. Throws sqlite::Error.
sqlite::Connection open_global_store(const fs::path& db);

// A read-only connection to a per-repository store. It lies inside the repository, so the open
// leaves no side files there, and a store that is a link is refused. Throws sqlite::Error.
sqlite::Connection open_repository_store(const fs::path& db,
                                         std::chrono::milliseconds busy_timeout);

// Whether `table`, one of the global store's tables "session", "message" and "part", has every
// column of `required`. Any other name gives false without a statement; so does any error.
bool has_columns(const sqlite::Connection& db, std::string_view table,
                 const std::vector<std::string_view>& required);

// The repository root as OpenCode records a session's folder: absolute, every link resolved.
// It is compared by exact text, so a session recorded under a link's own path does not match.
// None when the root cannot be resolved.
std::optional<std::string> repository_match(const fs::path& repo_root);

// The store files of the repository's `.opencode` folder: the regular files named "*.db", then
// those named "*.sqlite", each group in listing order, links left out. Empty when the folder
// is missing or reached through a link (said once). Throws when the folder cannot be listed.
std::vector<fs::path> store_candidates(const fs::path& repo_root);

// The per-repository store that telemetry is read from: `.opencode/opencode.db` when it is a
// regular file, else the first candidate, or none. Throws like store_candidates.
std::optional<fs::path> find_db_for_repo(const fs::path& repo_root);

// The id of the repository's newest session: from the global store alone when it exists, else
// from the newest row of the first candidate store's `sessions` table. A store that cannot be
// opened or queried gives none; throws only when locating the stores fails.
std::optional<std::string> read_session_id(const fs::path& repo_root);

}  // namespace tavrin::opencode
