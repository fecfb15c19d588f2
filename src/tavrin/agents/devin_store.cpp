/*
 * Answers two questions from Devin's SQLite store: which sessions belong to a repository, and
 * which of them are tied to given commits. A session belongs to a repository when its
 * working_directory equals one of the strings from repo_keys. A commit lookup takes that session
 * list first, then scans message_nodes twice over one connection, once for messages that mention a
 * commit id and once for messages with "git commit" shortly before the commit, and merges both
 * results. A store that cannot be opened or listed gives empty results, while a failing mention
 * scan throws to the caller.
 */
#include "tavrin/agents/devin_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <system_error>

#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::devin {
namespace {

// The count must equal the number of values bound afterwards; 3 gives "?,?,?" and 0 gives an empty
// string.
std::string placeholders(std::size_t count) {
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
    return marks;
}

// An unset variable and an empty one look the same to callers, because getenv's null must not
// reach the string constructor.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void log_failure(std::string_view message, const std::exception& error) {
    log::debug(std::string(message) + "\n" + best_effort::error_details(error));
}

// Keeps the order of first sight, so a session found through several rows is listed once per
// commit.
void append_unique(std::vector<std::string>& list, std::string_view item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// Runs `run` once per chunk of at most SESSIONS_PER_STATEMENT sessions, in order.
template <class Run>
void for_each_chunk(const std::vector<std::string>& sessions, Run&& run) {
    // With 500 per statement, 1200 sessions run as 500, 500 and 200; an empty list runs nothing.
    // The min keeps the last subspan within the list.
    for (std::size_t start = 0; start < sessions.size(); start += SESSIONS_PER_STATEMENT) {
        const std::size_t count = std::min(SESSIONS_PER_STATEMENT, sessions.size() - start);
        run(std::span<const std::string>(sessions).subspan(start, count));
    }
}

// Binds the chunk's session ids from parameter 1 on; returns the next parameter's index.
int bind_sessions(sqlite::Statement& statement, std::span<const std::string> sessions) {
    int index = 1;
    for (const std::string& session : sessions) statement.bind(index++, session);
    return index;
}

// Mention scan: rows of the sessions that the store's LIKE says may hold a prefix, each then
// checked for whole-token mentions.
adapter::ShaSessions mentions(const sqlite::Connection& db,
                              const std::vector<std::string>& sessions,
                              const adapter::ShaMatcher& matcher, std::optional<double> since) {
    // One LIKE per prefix, joined by OR. The query below puts them in parentheses, since a bare OR
    // would let rows slip past the session and time conditions.
    std::string likes;
    for (std::size_t i = 0; i < matcher.prefixes().size(); ++i)
        likes += i == 0 ? "chat_message LIKE ?" : " OR chat_message LIKE ?";
    // A mention older than the catch-up's horizon cannot name one of its commits; a row whose
    // time is not a number is searched all the same.
    const std::string recent =
        since ? " AND NOT (typeof(created_at) IN ('integer', 'real') AND created_at < ?)" : "";
    adapter::ShaSessions found;
    for_each_chunk(sessions, [&](std::span<const std::string> chunk) {
        auto rows =
            db.prepare("SELECT session_id, chat_message FROM message_nodes WHERE session_id IN (" +
                       placeholders(chunk.size()) + ") AND (" + likes + ")" + recent);
        // Values must be bound in the order in which their "?" stand in the text: the chunk's
        // sessions, then the prefixes, then the optional time limit.
        int index = bind_sessions(rows, chunk);
        for (const std::string& prefix : matcher.prefixes()) rows.bind(index++, "%" + prefix + "%");
        // Bound only when the time clause was added above. Rounding down lowers the limit to a
        // whole second, so it can let a few older rows in but cannot drop one that lies inside the
        // horizon.
        if (since)
            rows.bind(index, static_cast<std::int64_t>(
                                 std::floor(*since - adapter::PRODUCER_WINDOW_SECONDS)));
        while (rows.step()) {
            // SQLite does not hold a column to its declared type, so both are checked before the
            // text results are dereferenced.
            if (rows.column_type(0) != sqlite::ColumnType::text ||
                rows.column_type(1) != sqlite::ColumnType::text)
                continue;
            const std::string_view session = *rows.text(0);
            // One message can name several commits; its session is then entered under each of
            // them.
            for (const std::string& sha : matcher.found_in(*rows.text(1)))
                append_unique(found[sha], session);
        }
    });
    return found;
}

// Needs at least one commit. A single query per chunk covers the span of all commits together, and
// each row it returns is then tested against every commit's own window.
adapter::ShaSessions producer_rows(const sqlite::Connection& db,
                                   const std::vector<std::string>& sessions,
                                   const adapter::CommitTimes& commit_times) {
    double newest = commit_times.begin()->second;
    double oldest = newest;
    for (const auto& [sha, time] : commit_times) {
        newest = std::max(newest, time);
        oldest = std::min(oldest, time);
    }
    // Commits at 1000 and 5000 give a range from 1000 minus the window up to 5000. Rows between
    // the two may fit neither commit, which is why the loop below tests again.
    const double lower = oldest - adapter::PRODUCER_WINDOW_SECONDS;
    adapter::ShaSessions found;
    for_each_chunk(sessions, [&](std::span<const std::string> chunk) {
        auto rows =
            db.prepare("SELECT session_id, created_at FROM message_nodes WHERE session_id IN (" +
                       placeholders(chunk.size()) +
                       ") AND chat_message LIKE '%git commit%' AND created_at BETWEEN ? AND ?");
        const int index = bind_sessions(rows, chunk);
        // Cutting the fraction off a positive lower limit only widens the range; the exact
        // comparison follows in the row loop.
        rows.bind(index, static_cast<std::int64_t>(lower));
        rows.bind(index + 1, static_cast<std::int64_t>(newest));
        while (rows.step()) {
            const auto type = rows.column_type(1);
            if (rows.column_type(0) != sqlite::ColumnType::text ||
                (type != sqlite::ColumnType::integer && type != sqlite::ColumnType::real))
                continue;
            // The time may be stored as an integer or a real, so both are brought to double before
            // they are compared with commit times.
            const Value created_value = rows.value(1);
            const double created = created_value.is_int()
                                       ? static_cast<double>(created_value.as_int())
                                       : created_value.as_float();
            for (const auto& [sha, time] : commit_times) {
                // Both ends count. If the window were 600 seconds, a commit at 1000 would take
                // rows from 400 to 1000; a row later than the commit does not match it. One row
                // can match several commits.
                if (created <= time && time <= created + adapter::PRODUCER_WINDOW_SECONDS)
                    append_unique(found[sha], *rows.text(0));
            }
        }
    });
    return found;
}

}  // namespace

std::optional<fs::path> session_db_path(host_system::Family family) {
    // Passing data() as a C string works because SESSION_DB_ENV views a whole string literal,
    // which ends in a null character; a view of part of a string would not do.
    const std::string named(text::strip(environment(SESSION_DB_ENV.data())));
    if (!named.empty()) return fs::path(named);
    if (family == host_system::Family::windows) {
        const std::string appdata = environment("APPDATA");
        if (appdata.empty()) return std::nullopt;
        return fs::path(appdata) / "devin" / "cli" / "sessions.db";
    }
    return settings::home_directory() / ".local" / "share" / "devin" / "cli" / "sessions.db";
}

std::optional<sqlite::Connection> connect(const fs::path& db) {
    std::error_code error;
    // With the error_code overload, a file system error such as a denied folder counts as no file
    // instead of throwing.
    if (!fs::is_regular_file(db, error)) return std::nullopt;
    try {
        // A store whose write-ahead log is absent has no live writer: it is read as it stands,
        // and no "-wal" or "-shm" file appears in Devin's folder.
        return sqlite::Connection::open_read_only(
            db, {.busy_timeout = STORE_BUSY_TIMEOUT, .create_no_files = true});
    } catch (const sqlite::Error& failure) {
        log_failure("Devin sessions.db open failed", failure);
        return std::nullopt;
    }
}

std::vector<std::string> repo_keys(const fs::path& repo_root) {
    std::vector<std::string> keys{repo_root.string()};
    std::error_code error;
    fs::path resolved = fs::absolute(repo_root, error);
    // Unlike canonical, this also accepts a path whose last parts do not exist. Any error leaves
    // just the form as given. A root given as a link /work/repo to /data/repo yields both strings;
    // a root that is already resolved yields one.
    if (!error) resolved = fs::weakly_canonical(resolved, error);
    if (!error && resolved.string() != keys.front()) keys.push_back(resolved.string());
    return keys;
}

std::vector<std::string> query_repo_sessions(const fs::path& repo_root) {
    const auto db = session_db_path();
    if (!db) return {};
    const auto connection = connect(*db);
    if (!connection) return {};
    const std::vector<std::string> keys = repo_keys(repo_root);
    std::vector<std::string> sessions;
    try {
        // The order matters to resolve_session, which takes the first entry as the newest session.
        auto rows =
            connection->prepare("SELECT id FROM sessions WHERE working_directory IN (" +
                                placeholders(keys.size()) + ") ORDER BY last_activity_at DESC");
        for (std::size_t i = 0; i < keys.size(); ++i) rows.bind(static_cast<int>(i + 1), keys[i]);
        while (rows.step()) {
            if (rows.column_type(0) == sqlite::ColumnType::text)
                sessions.emplace_back(*rows.text(0));
        }
    } catch (const sqlite::Error& failure) {
        log_failure("Devin sessions query failed", failure);
        // Rows read before the failure are dropped too, so a caller gets the whole list or an
        // empty one.
        return {};
    }
    return sessions;
}

std::optional<std::string> resolve_session(const fs::path& repo_root,
                                           const std::optional<std::string>& session_id) {
    // With sessions "b" and "a", newest first, no id gives "b", the id "a" gives "a", and the id
    // "c" gives none.
    const std::vector<std::string> sessions = query_repo_sessions(repo_root);
    if (!session_id) {
        if (sessions.empty()) return std::nullopt;
        return sessions.front();
    }
    // The id may come from a hand-written attestation: it must name one of this repository's
    // sessions, so another repository's session never feeds this one's telemetry.
    if (!detail::is_session_id(*session_id) ||
        std::find(sessions.begin(), sessions.end(), *session_id) == sessions.end())
        return std::nullopt;
    return session_id;
}

adapter::ShaSessions scan_sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times) {
    const adapter::ShaMatcher matcher(shas);
    if (!matcher) return {};
    const std::vector<std::string> sessions = query_repo_sessions(repo_root);
    if (sessions.empty()) return {};
    // query_repo_sessions closed its own connection when it returned, so a second one is opened
    // here and serves both scans.
    const auto db = session_db_path();
    const auto connection = db ? connect(*db) : std::nullopt;
    if (!connection) return {};
    const adapter::ShaSessions mentioned = mentions(*connection, sessions, matcher, since);
    // The producer scan catches its own errors, so when it fails the mentions found before are
    // still returned.
    return adapter::merge_scan(mentioned, detail::producers(*connection, sessions, commit_times));
}

// Compares ASCII ranges directly, so the locale has no say. "a-1" passes, while "-a", an empty id,
// an id with a slash or blank, and one of 129 bytes do not.
bool detail::is_session_id(std::string_view id) {
    const auto allowed = [](char c, bool first) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alnum || (!first && (c == '_' || c == '-'));
    };
    if (id.empty() || id.size() > 128) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (!allowed(id[i], i == 0)) return false;
    }
    return true;
}

adapter::ShaSessions detail::producers(const sqlite::Connection& db,
                                       const std::vector<std::string>& sessions,
                                       const std::optional<adapter::CommitTimes>& commit_times) {
    // Must come before producer_rows, which reads the first commit without a check of its own.
    if (!commit_times || commit_times->empty() || sessions.empty()) return {};
    return adapter::debug_guarded("Devin producer scan failed (best-effort)",
                                  adapter::ShaSessions{},
                                  [&] { return producer_rows(db, sessions, *commit_times); });
}

}  // namespace tavrin::devin
