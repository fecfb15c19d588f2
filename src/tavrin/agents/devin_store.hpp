#pragma once
// Devin's session store, sessions.db: one SQLite database holding every session of the machine,
// which live Devin processes write while this reads it. Here it is located, opened read-only
// (waiting a bounded time for Devin's lock, never creating a file beside it), and asked for a
// repository's sessions, for the session a request names, and for the sessions tied to commits.
// Values always reach a statement as bound parameters; only runs of "?" are spliced into it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/host_system.hpp"
#include "tavrin/utils/sqlite.hpp"

namespace tavrin::devin {

namespace fs = std::filesystem;

// The variable Devin exports to the processes its tools start; it names Devin's store.
inline constexpr std::string_view SESSION_DB_ENV = "CHISEL_SESSION_DB";
// How long a statement waits while a live Devin process holds the store's lock.
inline constexpr std::chrono::milliseconds STORE_BUSY_TIMEOUT{2000};
// The most sessions one statement binds: a longer list runs in chunks, merged in order, so a
// repository with many sessions never meets the engine's limit on bound values.
inline constexpr std::size_t SESSIONS_PER_STATEMENT = 500;

// Where the store lies, whether or not a file is there: CHISEL_SESSION_DB when it holds more
// than blanks (trimmed, used as it is), else %APPDATA%/devin/cli/sessions.db on Windows (none
// without APPDATA), else ~/.local/share/devin/cli/sessions.db.
std::optional<fs::path> session_db_path(host_system::Family family = host_system::family());

// A read-only connection to the store at `db`; none when no regular file is there (no
// message) or SQLite cannot open it (logged at DEBUG).
std::optional<sqlite::Connection> connect(const fs::path& db);

// The forms under which Devin may have recorded the repository as a session's working
// directory: the root as given, then, when it differs, absolute with its links resolved.
std::vector<std::string> repo_keys(const fs::path& repo_root);

// The repository's session ids, most recently active first; empty without a store or when the
// query fails (logged at DEBUG).
std::vector<std::string> query_repo_sessions(const fs::path& repo_root);

// The session a telemetry or facts request is about: without an id the repository's newest
// session; an id only when it has the shape of a Devin session id and is one of the
// repository's sessions. An explicit id never falls back to detection.
std::optional<std::string> resolve_session(const fs::path& repo_root,
                                           const std::optional<std::string>& session_id);

// Commit id -> the repository's sessions whose messages mention it or that logged a
// "git commit" in the producer window before it. With `since`, rows created before `since`
// minus the producer window are not searched for mentions. May raise; the adapter guards it.
adapter::ShaSessions scan_sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times);

// Exposed for tests only.
namespace detail {

// Whether `id` has the shape of a Devin session id: 1 to 128 letters, digits, "_" and "-", the
// first a letter or digit.
bool is_session_id(std::string_view id);

// The sessions whose "git commit" messages lie in a commit's producer window; any error gives
// none found (logged at DEBUG).
adapter::ShaSessions producers(const sqlite::Connection& db,
                               const std::vector<std::string>& sessions,
                               const std::optional<adapter::CommitTimes>& commit_times);

}  // namespace detail

}  // namespace tavrin::devin
