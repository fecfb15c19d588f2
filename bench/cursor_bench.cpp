// Time of the Cursor adapter's calls that run inside `git commit`: the session id, looked up
// among many chats' meta.json files, and the telemetry, one walk of a large chat store. Builds
// ~/.cursor/chats under a throw-away HOME with chats of many projects and one store of 20,000
// blobs (binary index blobs, user and assistant messages, tool calls and tool results), then
// prints the median and slowest of several runs, by wall time and by CPU time.
//
//   cursor_bench [chats, default 2000] [megabytes of the store, default 100] [runs, default 20]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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

// The store's size is shared out among this many rows, so raising it makes the blobs smaller, not
// the store larger.
constexpr int BLOB_ROWS = 20000;
constexpr int CHATS_PER_HASH_FOLDER = 20;

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "5e551011-aaaa-4bbb-8ccc-%012d", n);
    return text;
}

// Adds whole words until the length is reached, so the text can run up to 12 characters over. No
// word holds a quote, backslash or control character, which lets blob() paste the text into JSON
// unescaped.
std::string filler(std::mt19937& random, std::size_t bytes) {
    static const std::string words[] = {"the ", "build ",   "fails ",  "because ", "of ",
                                        "a ",   "missing ", "header ", "in ",      "src/main.cpp "};
    std::string text;
    while (text.size() < bytes) text += words[random() % 10];
    return text;
}

// One blob of the kind `n` picks, about `bytes` long.
std::string blob(int n, std::size_t bytes, std::mt19937& random) {
    switch (n % 5) {
        case 0:
        case 1: {  // a binary index blob
            std::string data(bytes / 4, '\0');
            for (char& c : data) c = static_cast<char>(random() % 256);
            // A fixed first byte keeps a binary blob from starting with a chance '{' like the JSON
            // ones.
            data[0] = '\x0a';
            return data;
        }
        case 2:
            // Each assistant blob holds two tool calls, so 20,000 rows give 4,000 such blobs and
            // 8,000 calls. The ids c1 and c2 are the same in every blob.
            return R"({"id":")" + std::to_string(n) +
                   R"(","role":"assistant","content":[{"type":"text","text":")" +
                   filler(random, bytes / 3) +
                   R"("},{"type":"tool-call","toolCallId":"c1","toolName":"edit_file","args":{"path":"src/main.cpp","contents":")" +
                   filler(random, bytes / 2) +
                   R"("}},{"type":"tool-call","toolCallId":"c2","toolName":"run_terminal_cmd","args":{"command":"make test"}}]})";
        case 3:
            return R"({"id":")" + std::to_string(n) +
                   R"(","role":"tool","content":[{"type":"tool-result","toolCallId":"c1","toolName":"edit_file","result":")" +
                   filler(random, bytes) + R"("}]})";
        default:
            return R"({"id":")" + std::to_string(n) +
                   R"(","role":"user","content":[{"type":"text","text":")" +
                   filler(random, bytes / 2) + R"("}]})";
    }
}

void build_store(const fs::path& db, double megabytes) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("cannot create");
    // WAL mode has to be set before BEGIN, since SQLite cannot enter it inside a transaction. The
    // single transaction spares a commit for each insert.
    sqlite3_exec(handle,
                 "PRAGMA journal_mode=WAL; CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"
                 "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle, "INSERT INTO blobs VALUES (?, ?)", -1, &insert, nullptr);
    std::mt19937 random(7);
    const auto average = static_cast<std::size_t>(megabytes * 1e6 / BLOB_ROWS);
    for (int n = 0; n < BLOB_ROWS; ++n) {
        const std::string id = "blob" + std::to_string(n);
        // The factor makes up for the kinds that use only part of the bytes. For 100 MB the
        // average is 5000 and blob() gets 8333: five rows then hold about 2083, 2083, 6943, 8333
        // and 4166 bytes, or some 4,700 a row before the JSON around the text.
        const std::string data = blob(n, average * 5 / 3, random);
        // Bindings outlive the reset below while these strings end with the loop pass, so SQLite
        // is told to keep its own copies.
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(handle, "COMMIT;", nullptr, nullptr, nullptr);
    // Closing the last connection folds the WAL back into store.db, so the file size main() prints
    // counts the rows.
    sqlite3_close(handle);
}

// The path goes in unescaped, so cwd must hold no quote or backslash.
void write_meta(const fs::path& dir, const std::string& cwd, long long updated) {
    fs::create_directories(dir);
    std::ofstream(dir / "meta.json")
        << R"({"agentId":"a","cwd":")" << cwd << R"(","createdAtMs":1752487200000,"updatedAtMs":)"
        << updated << R"(,"name":"New Agent"})";
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number; the floor of 1 keeps at least chat 0, which belongs
    // to the repository.
    const int chats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const double megabytes = argc > 2 ? std::atof(argv[2]) : 100.0;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

    char home_template[] = "/tmp/cursor-bench-XXXXXX";
    const fs::path home = mkdtemp(home_template);
    setenv("HOME", home.c_str(), 1);
    const fs::path repo = home / "work" / "repo";
    fs::create_directories(repo);
    const fs::path chats_root = home / ".cursor" / "chats";
    // Most chats ran in other projects; the repository's newest chat holds the large store.
    for (int n = 0; n < chats; ++n) {
        const fs::path dir =
            chats_root / ("hash" + std::to_string(n / CHATS_PER_HASH_FOLDER)) / uuid(n);
        // The update time grows with n, so the highest multiple of 100 is the repository's newest
        // chat.
        const bool ours = n % 100 == 0;
        write_meta(dir, ours ? repo.string() : (home / "other" / std::to_string(n)).string(),
                   1752487200000 + n);
    }
    // Integer division rounds down to a multiple of 100: with 2000 chats, 1999 gives 1900, which
    // the loop put in hash95. The path must match the loop's, because SQLite creates the file but
    // not its folder.
    const int newest_ours = (chats - 1) / 100 * 100;
    const fs::path store = chats_root /
                           ("hash" + std::to_string(newest_ours / CHATS_PER_HASH_FOLDER)) /
                           uuid(newest_ours) / "store.db";
    build_store(store, megabytes);
    std::printf("%d chats, a store of %d blobs (%.1f MB)\n", chats, BLOB_ROWS,
                static_cast<double>(fs::file_size(store)) / 1e6);

    const adapter::AgentAdapter* cursor = adapter_registry::get_adapter_by_name("cursor");
    std::optional<std::string> id;
    Figures figures = time_runs(runs, [&] { id = cursor->get_session_id(repo); });
    report("get_session_id", figures, id.value_or("none"));

    std::optional<adapter::AgentTelemetry> telemetry;
    // Reads telemetry by reference when called, so each report shows the last run of the timing
    // before it, and the adding up is not timed.
    const auto calls = [&] {
        if (!telemetry || !telemetry->tool_breakdown) return std::string("none");
        std::int64_t total = 0;
        for (const auto& [name, count] : *telemetry->tool_breakdown) total += count.as_int();
        return std::to_string(total) + " tool calls";
    };
    // Passes the id found above, which leaves out the lookup that the next timing includes.
    figures = time_runs(runs, [&] { telemetry = cursor->get_telemetry_for_session(repo, id); });
    report("get_telemetry_for_session", figures, calls());
    figures =
        time_runs(runs, [&] { telemetry = cursor->get_telemetry_for_session(repo, std::nullopt); });
    report("get_telemetry, no id (one lookup)", figures, calls());

    fs::remove_all(home);
    return 0;
}
