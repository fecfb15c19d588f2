/*
 * Locates OpenCode's SQLite stores, opens them read-only and picks the newest session for a
 * repository. There are two kinds: one global store under the home directory, whose rows are told
 * apart by a directory column, and stores inside a repository's own .opencode folder.
 * read_session_id uses the global store whenever its file exists and looks into the repository
 * only when it does not. The two queries run under a guard that turns errors into no answer, but
 * locating and listing stores can throw.
 */
#include "tavrin/agents/opencode_stores.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::opencode {
namespace {

// Waits of the session-id lookup in a per-repository store.
constexpr std::chrono::milliseconds REPOSITORY_SESSION_BUSY_TIMEOUT{5000};

// has_columns answers false for a table outside this list without asking the store about it.
constexpr std::array<std::string_view, 3> KNOWN_TABLES{"session", "message", "part"};

// The answer of `work`, or none after any ordinary error of the store; interrupts pass.
template <class Work>
std::optional<std::string> or_none(Work&& work) {
    // The fallback is spelled out as an optional string so that it has the same type as the result
    // of the work passed in.
    return adapter::debug_guarded("OpenCode store unreadable", std::optional<std::string>{},
                                  std::forward<Work>(work));
}

// The session id in the first column of the current row; a NULL or empty one names no session.
std::optional<std::string> id_of(const sqlite::Statement& row) {
    // The id is copied into a string because SQLite keeps column text valid only until the
    // statement moves on or ends, and the callers' statements end with them.
    const auto id = row.text(0);
    if (!id || id->empty()) return std::nullopt;
    return std::string(*id);
}

std::optional<std::string> newest_global_session(const fs::path& db, const fs::path& repo_root) {
    return or_none([&]() -> std::optional<std::string> {
        const auto directory = repository_match(repo_root);
        if (!directory) return std::nullopt;
        const sqlite::Connection connection = open_global_store(db);
        // The layout is checked first, so a store lacking one of these columns means no session
        // rather than an error to be caught.
        if (!has_columns(connection, "session", {"id", "directory", "time_updated"}))
            return std::nullopt;
        auto newest = connection.prepare(
            "SELECT id FROM session WHERE directory = ? ORDER BY time_updated DESC LIMIT 1");
        newest.bind(1, *directory);
        if (!newest.step()) return std::nullopt;
        return id_of(newest);
    });
}

// The table here is "sessions", ordered by created_at, unlike "session" and time_updated in the
// global store. No directory filter is needed because the file itself lies in the repository.
std::optional<std::string> newest_repository_session(const fs::path& db) {
    return or_none([&]() -> std::optional<std::string> {
        const sqlite::Connection connection =
            open_repository_store(db, REPOSITORY_SESSION_BUSY_TIMEOUT);
        auto newest =
            connection.prepare("SELECT id FROM sessions ORDER BY created_at DESC LIMIT 1");
        if (!newest.step()) return std::nullopt;
        return id_of(newest);
    });
}

}  // namespace

std::optional<fs::path> current_db() {
    const fs::path db =
        settings::home_directory() / ".local" / "share" / "opencode" / "opencode.db";
    // A missing file or a directory of that name gives none. This form of the call throws when the
    // path cannot be examined, and nothing here catches that.
    if (!fs::is_regular_file(db)) return std::nullopt;
    return db;
}

sqlite::Connection open_global_store(const fs::path& db) {
    return sqlite::Connection::open_read_only(db, {.busy_timeout = GLOBAL_STORE_BUSY_TIMEOUT});
}

// The wait is left to the caller, and two options are added that the global store is not opened
// with: no files may be created and links are refused. The file lies in the repository's own
// folder, which a read must leave unchanged.
sqlite::Connection open_repository_store(const fs::path& db,
                                         std::chrono::milliseconds busy_timeout) {
    return sqlite::Connection::open_read_only(
        db, {.busy_timeout = busy_timeout, .create_no_files = true, .refuse_links = true});
}

bool has_columns(const sqlite::Connection& db, std::string_view table,
                 const std::vector<std::string_view>& required) {
    if (std::find(KNOWN_TABLES.begin(), KNOWN_TABLES.end(), table) == KNOWN_TABLES.end())
        return false;
    // Every required name must be present, in any order, and extra columns do no harm. With
    // columns id and directory, a request for id, directory and time_updated fails on the last
    // one.
    const auto holds_all = [&] {
        const std::vector<std::string> columns = db.column_names(table);
        return std::all_of(required.begin(), required.end(), [&](std::string_view name) {
            return std::find(columns.begin(), columns.end(), name) != columns.end();
        });
    };
    return adapter::debug_guarded("OpenCode table " + std::string(table) + " unreadable", false,
                                  holds_all);
}

std::optional<std::string> repository_match(const fs::path& repo_root) {
    return adapter::resolved_text(repo_root);
}

std::vector<fs::path> store_candidates(const fs::path& repo_root) {
    const fs::path folder = repo_root / ".opencode";
    const auto entries = repository_files::RepositoryFiles(repo_root).list(folder);
    // The order of these three tests matters. A refused folder counts as having no stores, any
    // other error is thrown, and only then is it valid to look inside the result, which may still
    // hold no listing.
    if (!entries && repository_files::is_refused(entries.error())) return {};
    if (!entries) throw fs::filesystem_error("cannot list", folder, entries.error());
    if (!*entries) return {};
    // Two lists keep every .db file ahead of every .sqlite file, with the listing order kept
    // within each. Entries b.sqlite, a.db and c.db come out as a.db, c.db, b.sqlite, and callers
    // that take the front get a.db.
    std::vector<fs::path> databases;
    std::vector<fs::path> sqlite_files;
    for (const repository_files::Entry& entry : **entries) {
        // A store linked elsewhere is never opened: its sessions would feed the telemetry.
        if (entry.type != fs::file_type::regular) continue;
        if (entry.name.ends_with(".db")) databases.push_back(folder / entry.name);
        if (entry.name.ends_with(".sqlite")) sqlite_files.push_back(folder / entry.name);
    }
    databases.insert(databases.end(), sqlite_files.begin(), sqlite_files.end());
    return databases;
}

std::optional<fs::path> find_db_for_repo(const fs::path& repo_root) {
    const fs::path preferred = repo_root / ".opencode" / "opencode.db";
    // The conventional name wins over other candidates, but only as a regular file. If the type
    // cannot be read, or the path is a link or a folder, the search goes on with the listed files.
    if (const auto type = repository_files::RepositoryFiles(repo_root).type_of(preferred);
        type && *type == fs::file_type::regular)
        return preferred;
    const std::vector<fs::path> candidates = store_candidates(repo_root);
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

std::optional<std::string> read_session_id(const fs::path& repo_root) {
    // Once the global store exists its answer is final. If it has no session for this repository
    // the result is none, and the repository's own stores are not tried.
    if (const auto db = current_db()) return newest_global_session(*db, repo_root);
    const std::vector<fs::path> candidates = store_candidates(repo_root);
    if (candidates.empty()) return std::nullopt;
    return newest_repository_session(candidates.front());
}

}  // namespace tavrin::opencode
