// Time of the OpenCode adapter's calls that run inside `git commit` (the session id and the
// telemetry) and of the session commands' list and facts, against a global store of many
// sessions built from the schema OpenCode itself creates, in write-ahead-log mode, and a
// per-repository store with a message table. Prints the median and the slowest of many runs in
// milliseconds, by wall time and by CPU time; no lock is held, so no busy wait is in the figures.
//
//   opencode_bench [sessions in the global store, default 10000] [runs, default 200]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "tavrin/agents/adapter_registry.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using bench::Figures;
using bench::report;
using bench::time_runs;

namespace {

// Sessions per project folder; the benchmarked repository is one of the folders.
constexpr int SESSIONS_PER_FOLDER = 50;
// Part row i belongs to session i / 40, so the default 10000 sessions come with 400000 part rows.
constexpr int PARTS_PER_SESSION = 40;

// Reads the whole file unchanged. A file that cannot be opened gives an empty text, which runs as
// SQL without error, so the failure shows only when the first insert is prepared against a missing
// table.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns one SQLite connection for the length of a build function and turns SQLite errors into
// exceptions. Copying is deleted because two owners would close the same handle twice.
class Database {
  public:
    explicit Database(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot create " + path.string());
    }
    // Closing the last connection to a write-ahead-log database also moves the log into the main
    // file, so the size main prints afterwards includes the inserted rows.
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Takes several statements separated by semicolons and stops at the first that fails.
    void run(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The text belongs to SQLite, so it is copied before being freed and then thrown.
            const std::string message = error != nullptr ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }

    // Runs `sql` once per row, binding the texts `row(i)` gives as its parameters in order.
    template <class Row>
    void insert_each(const std::string& sql, int rows, Row&& row) {
        sqlite3_stmt* statement = nullptr;
        // Prepared once and reused for every row, which spares parsing the SQL hundreds of
        // thousands of times.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        for (int i = 0; i < rows; ++i) {
            const std::vector<std::string> values = row(i);
            for (std::size_t k = 0; k < values.size(); ++k) {
                // Parameters count from 1, the vector from 0. SQLITE_TRANSIENT makes SQLite take
                // its own copy, as a binding outlasts the reset below while `values` ends with
                // this iteration.
                sqlite3_bind_text(statement, static_cast<int>(k + 1), values[k].c_str(), -1,
                                  SQLITE_TRANSIENT);
            }
            if (sqlite3_step(statement) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(db_));
            // A statement must be reset before it can be bound and stepped again. Old bindings
            // stay in place, so each row has to supply every parameter.
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
    }

  private:
    sqlite3* db_ = nullptr;
};

// Integer division groups neighbouring sessions: 0 to 49 share project-0, and session 9999 falls
// in project-199.
std::string folder_of(const fs::path& work, int session) {
    return (work / ("project-" + std::to_string(session / SESSIONS_PER_FOLDER))).string();
}

// Tool and file name cycle with periods 5 and 17, so the pairs repeat after 85 parts; n = 7 gives
// "bash" on src/file7.cpp.
std::string tool_part(int n) {
    const char* tools[] = {"read", "edit", "bash", "grep", "write"};
    const std::string file = "src/file" + std::to_string(n % 17) + ".cpp";
    return R"({"type":"tool","callID":"c","tool":")" + std::string(tools[n % 5]) +
           R"(","state":{"status":"completed","input":{"filePath":")" + file + R"(","path":")" +
           file + R"(","command":"make test"},"output":"done"}})";
}

void build_global_store(const fs::path& db, const fs::path& work, int sessions) {
    Database store(db);
    store.run(read_text(fs::path(TAVRIN_BENCH_SOURCE_DIR) /
                        "tests/fixtures/agents/opencode/global-store.sql"));
    // The journal mode cannot change to or from WAL inside a transaction, so it is set before
    // BEGIN. One transaction around all the inserts avoids a commit for each row.
    store.run("PRAGMA journal_mode=WAL; BEGIN;");
    store.insert_each(
        "INSERT INTO session (id, project_id, slug, directory, title, version, tokens_input, "
        "tokens_output, tokens_cache_read, tokens_cache_write, time_created, time_updated) "
        "VALUES (?, 'global', 'slug', ?, 'a session', '1.19.5', 1000, 200, 300, 100, 1, ?)",
        sessions, [&](int i) {
            // The update times are scattered, so insertion order is not recency order: session 1
            // gets 1700000007919, while session 13 gets the earlier 1700000002947 (13 * 7919 =
            // 102947, modulo 100000).
            return std::vector<std::string>{"ses_" + std::to_string(i), folder_of(work, i),
                                            std::to_string(1'700'000'000'000 + i * 7919 % 100000)};
        });
    store.insert_each(
        "INSERT INTO part (id, message_id, session_id, time_created, time_updated, data) "
        "VALUES (?, 'msg', ?, 1, 1, ?)",
        sessions * PARTS_PER_SESSION, [&](int i) {
            // Part 85 goes to ses_2, as 85 / 40 is 2; the row count keeps the last part within the
            // last session.
            return std::vector<std::string>{"prt_" + std::to_string(i),
                                            "ses_" + std::to_string(i / PARTS_PER_SESSION),
                                            tool_part(i)};
        });
    store.run("COMMIT;");
}

// Uses the same "ses_" ids as the global store, so a session can be looked up in both. The
// sessions table stays empty; only messages gets rows, 20 for each session.
void build_repository_store(const fs::path& db, int sessions) {
    Database store(db);
    store.run(
        "CREATE TABLE sessions (id TEXT, created_at INTEGER);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, tokens TEXT);"
        "CREATE INDEX messages_session ON messages (session_id); BEGIN;");
    store.insert_each("INSERT INTO messages (session_id, tokens) VALUES (?, ?)", sessions * 20,
                      [](int i) {
                          return std::vector<std::string>{
                              "ses_" + std::to_string(i / 20),
                              R"({"input":1200,"output":300,"cache":{"read":800,"write":100}})"};
                      });
    store.run("COMMIT;");
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and becomes 1, so `sessions - 1` below always names an
    // existing session.
    const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char home_template[] = "/tmp/opencode-bench-XXXXXX";
    const fs::path home = mkdtemp(home_template);
    // Set before the first adapter call, so that a path derived from HOME leads to the throw-away
    // store.
    setenv("HOME", home.c_str(), 1);
    const fs::path work = home / "work";
    const fs::path global = home / ".local/share/opencode/opencode.db";
    fs::create_directories(global.parent_path());
    build_global_store(global, work, sessions);
    // The repository whose sessions are asked for: the folder of the last sessions.
    const fs::path repo = folder_of(work, sessions - 1);
    fs::create_directories(repo / ".opencode");
    build_repository_store(repo / ".opencode/opencode.db", sessions);
    std::printf("%d sessions, %d tool parts in the global store (%.1f MB)\n", sessions,
                sessions * PARTS_PER_SESSION, static_cast<double>(fs::file_size(global)) / 1e6);

    const adapter::AgentAdapter* opencode = adapter_registry::get_adapter_by_name("opencode");
    std::optional<std::string> id;
    // The id from the last run is kept, as the telemetry and facts calls below ask for that
    // session.
    Figures figures = time_runs(runs, [&] { id = opencode->get_session_id(repo); });
    report("get_session_id", figures, id.value_or("none"));

    std::optional<adapter::AgentTelemetry> telemetry;
    // Captures `telemetry` by reference, so each call describes the result of the latest timed
    // run.
    const auto calls = [&] {
        return telemetry ? std::to_string(*telemetry->api_call_count) + " API calls" : "none";
    };
    figures = time_runs(runs, [&] { telemetry = opencode->get_telemetry_for_session(repo, id); });
    report("get_telemetry_for_session", figures, calls());
    figures = time_runs(
        runs, [&] { telemetry = opencode->get_telemetry_for_session(repo, std::nullopt); });
    report("get_telemetry, no id given", figures, calls());

    std::size_t listed = 0;
    figures = time_runs(runs, [&] { listed = opencode->list_sessions(repo).size(); });
    report("list_sessions", figures, std::to_string(listed) + " sessions");

    std::size_t traced = 0;
    figures = time_runs(runs, [&] {
        const auto facts = opencode->get_session_facts(repo, id);
        // Absent facts count as 0 rows, which makes a lookup that found nothing visible in the
        // report.
        traced = facts ? facts->trace.size() : 0;
    });
    report("get_session_facts", figures, std::to_string(traced) + " trace rows");

    fs::remove_all(home);
    return 0;
}
