// What the Devin adapter adds to a commit: the telemetry of one session whose message chain
// Devin stored again for every request (so its rows grow fast), and the commit-mention scan of
// the repository's sessions, against a store in write-ahead-log mode built with the tables and
// columns Devin's store has. Prints the median and slowest of several runs and rows per second.
//
//   devin_bench [message rows of the walked session, default 20000] [runs, default 20]

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_timing.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/utils/json.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// Owns one SQLite connection and one prepared insert. The constructor makes the schema, run()
// takes set-up and transaction SQL, and message() reuses the prepared statement for the thousands
// of rows. The object must be destroyed before the file is measured or read as complete.
class Store {
  public:
    explicit Store(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        run("PRAGMA journal_mode=WAL;"
            "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_directory TEXT, model TEXT,"
            " created_at INTEGER, last_activity_at INTEGER);"
            "CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " session_id TEXT, message_id TEXT, chat_message TEXT, created_at REAL);"
            "CREATE INDEX message_nodes_session ON message_nodes (session_id, row_id);");
        // Prepared only after the tables exist, because SQLite resolves table and column names
        // while compiling. The statement names neither row_id, which SQLite numbers upwards in
        // insertion order, nor message_id, which stays NULL: a message's id is found only inside
        // its JSON text.
        insert_ = prepare(
            "INSERT INTO message_nodes (session_id, chat_message, created_at) "
            "VALUES (?, ?, ?)");
    }
    ~Store() {
        // Finalized before the close: sqlite3_close refuses with SQLITE_BUSY while a statement is
        // still alive.
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }

    // Accepts several statements separated by semicolons, as the schema needs; execution stops at
    // the first that fails, and that becomes an exception.
    void run(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            throw std::runtime_error(error != nullptr ? error : "sql");
    }
    void message(const std::string& session, const std::string& text, double created) {
        // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, so the
        // caller's strings need not outlive the call.
        sqlite3_bind_text(insert_, 1, session.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert_, 3, created);
        if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("insert");
        // A stepped statement must be reset before it can be bound again, otherwise the next
        // message() fails at its binds.
        sqlite3_reset(insert_);
    }

  private:
    // Compiles just the first statement in the text. The caller owns the result and has to
    // finalize it.
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error("prepare");
        return statement;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

std::string json_line(const Map& message) {
    return json::dump(message, {.layout = json::Layout::compact});
}

// The two messages of request `n`: the response with its shell call and the call's output.
std::pair<std::string, std::string> request_messages(int n) {
    const std::string id = std::to_string(n);
    // The call id ties the two messages together: "call_7" appears here under tool_calls and in
    // the result as tool_call_id. Every third request (0, 3, 6) is an edit, the others exec, and
    // both kinds carry a command and a file path.
    const Map response{
        {"message_id", "msg_a" + id},
        {"role", "assistant"},
        {"content", "Running the tests to see where the build stands."},
        {"metadata", Map{{"request_id", "req_" + id},
                         {"metrics", Map{{"input_tokens", 120},
                                         {"cache_read_tokens", 30000 + n},
                                         {"cache_creation_tokens", 400},
                                         {"output_tokens", 90}}}}},
        {"tool_calls", List{Map{{"id", "call_" + id},
                                {"name", n % 3 == 0 ? "edit" : "exec"},
                                {"arguments", Map{{"command", "npm test -- --grep case" + id},
                                                  {"file_path", "src/module" + id + ".ts"}}}}}}};
    // The size is checked before each append, so the text ends a little past 600 bytes: for
    // request 0, 13 bytes plus 21 lines of 29 make 622.
    std::string output = "Exit code: 0\n";
    while (output.size() < 600) output += "  ✓ passes case " + id + " in 12 ms\n";
    const Map result{{"message_id", "msg_t" + id},
                     {"role", "tool"},
                     {"tool_call_id", "call_" + id},
                     {"content", output}};
    return {json_line(response), json_line(result)};
}

}  // namespace

int main(int argc, char** argv) {
    const long rows_wanted = argc > 1 ? std::atol(argv[1]) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    char home_template[] = "/tmp/devin-bench-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array rather than a string literal.
    const fs::path home = mkdtemp(home_template);
    setenv("HOME", home.c_str(), 1);
    const fs::path db = home / "sessions.db";
    setenv("CHISEL_SESSION_DB", db.c_str(), 1);
    const fs::path repo = home / "repo";
    fs::create_directories(repo);

    long rows = 0;
    {
        // The block closes the store before its size is taken. Closing the last connection moves
        // the write-ahead log into the database file, so file_size then counts all rows.
        Store store(db);
        // One transaction for all inserts; without it each row would be a commit of its own and
        // filling the store would take far longer.
        store.run("BEGIN;");
        store.run("INSERT INTO sessions VALUES ('walked', '" + repo.string() +
                  "', 'claude-sonnet-4-5', 1, 100);");
        // The chain is stored again for every request.
        std::vector<std::string> chain;
        // Request n stores 2(n+1) rows, so N requests make N(N+1). With 20000 wanted, 140 requests
        // give 19740 rows and the next one adds 260 of its 282, which leaves its own two messages
        // out.
        for (int n = 0; rows < rows_wanted; ++n) {
            auto [response, result] = request_messages(n);
            chain.push_back(std::move(response));
            chain.push_back(std::move(result));
            for (const std::string& message : chain) {
                store.message("walked", message, 1.7e9 + n);
                // Leaves only the inner loop; the outer condition then fails as well, so the
                // walked session has exactly the wanted number of rows.
                if (++rows == rows_wanted) break;
            }
        }
        // Other sessions of the repository, for the scan.
        for (int s = 0; s < 50; ++s) {
            const std::string id = "other" + std::to_string(s);
            store.run("INSERT INTO sessions VALUES ('" + id + "', '" + repo.string() +
                      "', 'm', 1, " + std::to_string(s) + ");");
            // Only the response of each request is stored, once and without a growing chain: 50
            // sessions of 200 rows add 10000 rows to the scan.
            for (int n = 0; n < 200; ++n) store.message(id, request_messages(n).first, 1.7e9 + n);
        }
        store.run("COMMIT;");
    }
    std::printf("store: %.1f MB, %ld rows in the walked session\n",
                static_cast<double>(fs::file_size(db)) / 1e6, rows);

    const adapter::AgentAdapter* devin = adapter_registry::get_adapter_by_name("devin");
    std::optional<adapter::AgentTelemetry> telemetry;
    // The result is kept outside the lambda, so the report can show what the last run found.
    const auto walk = bench::time_runs(
        runs, [&] { telemetry = devin->get_telemetry_for_session(repo, "walked"); });
    bench::report("telemetry (one walk)", walk,
                  telemetry ? std::to_string(*telemetry->api_call_count) + " requests" : "none");
    // The median is in milliseconds, hence the factor: 20000 rows in 40 ms are 500000 rows/s.
    std::printf("  %.0f rows/s by CPU time\n", static_cast<double>(rows) / walk.cpu_median * 1e3);

    // Neither hash occurs in a generated message. Only the first is given a commit time, 100
    // seconds after the earliest message and so in the middle of the other sessions' 200 seconds.
    const std::vector<std::string> shas{"0123456789abcdef0123456789abcdef01234567",
                                        "fedcba9876543210fedcba9876543210fedcba98"};
    adapter::ShaSessions found;
    const auto scan = bench::time_runs(runs, [&] {
        found = devin->sessions_mentioning(repo, shas, std::nullopt,
                                           adapter::CommitTimes{{shas[0], 1.7e9 + 100}});
    });
    bench::report("commit-mention scan", scan, std::to_string(found.size()) + " commits");
    fs::remove_all(home);
    return 0;
}
