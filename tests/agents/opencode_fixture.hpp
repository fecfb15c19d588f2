#pragma once
// OpenCode's stores laid out as OpenCode lays them out: the global store built from the schema
// OpenCode itself created (tests/fixtures/agents/opencode/global-store.sql) in write-ahead-log
// mode under a temporary HOME, and per-repository stores in a repository's .opencode folder
// from whatever schema a test gives. Part documents follow OpenCode's tool part: "type" "tool",
// "callID", "tool", and "state" with "status", "input" and the call's output.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/build_paths.hpp"
#include "support/sqlite_store.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test::opencode {

namespace fs = std::filesystem;

// A quoted SQL string literal.
inline std::string quoted(const std::string& text) {
    std::string literal = "'";
    for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
    return literal + "'";
}

inline std::string real_schema() {
    return read_file(fs::path(TAVRIN_SOURCE_DIR) /
                     "tests/fixtures/agents/opencode/global-store.sql");
}

// The rows of a recorded session (a file of tests/fixtures/agents/opencode), with `directory`
// in place of the folder the session ran in.
inline std::string recorded_rows(const std::string& name, const std::string& directory) {
    std::string sql =
        read_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/agents/opencode" / name);
    constexpr std::string_view PLACEHOLDER = "@REPO@";
    for (std::size_t at = sql.find(PLACEHOLDER); at != std::string::npos;
         at = sql.find(PLACEHOLDER, at + directory.size()))
        sql.replace(at, PLACEHOLDER.size(), directory);
    return sql;
}

// The session the recordings ran.
inline const std::string RECORDED_SESSION = "ses_d78f1943dffebHjbmoR6JQNFgI";
inline const std::string RECORDED_AT_COMMIT_SESSION = "ses_d78ef5ecdffe53wp7duNcWT0Rn";

struct Tokens {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
};

struct SessionRow {
    std::string id;
    std::string directory;
    std::int64_t time_updated = 0;
    std::string title = "a session";
    Tokens tokens = {};
};

// The SQL that adds one session row of the real schema.
inline std::string session_insert(const SessionRow& row) {
    return "INSERT INTO session (id, project_id, slug, directory, title, version, tokens_input, "
           "tokens_output, tokens_cache_read, tokens_cache_write, time_created, time_updated) "
           "VALUES (" +
           quoted(row.id) + ", 'global', 'slug', " + quoted(row.directory) + ", " +
           quoted(row.title) + ", '1.19.5', " + std::to_string(row.tokens.input) + ", " +
           std::to_string(row.tokens.output) + ", " + std::to_string(row.tokens.cache_read) + ", " +
           std::to_string(row.tokens.cache_write) + ", 1, " + std::to_string(row.time_updated) +
           ");";
}

// A tool part's document as OpenCode stores it in part.data.
inline std::string tool_part(const std::string& tool, Value input,
                             const std::string& status = "completed") {
    return json::dump(Map{{"type", "tool"},
                          {"callID", "call_1"},
                          {"tool", tool},
                          {"state", Map{{"status", status},
                                        {"input", std::move(input)},
                                        {"output", "done"},
                                        {"title", tool},
                                        {"metadata", Map{}},
                                        {"time", Map{{"start", 1}, {"end", 2}}}}}},
                      {.layout = json::Layout::compact});
}

// The SQL that adds one part row of the real schema.
inline std::string part_insert(const std::string& session_id, const std::string& data) {
    static int next_id = 0;
    const std::string id = "prt_" + std::to_string(++next_id);
    return "INSERT INTO part (id, message_id, session_id, time_created, time_updated, data) "
           "VALUES (" +
           quoted(id) + ", 'msg_1', " + quoted(session_id) + ", 1, 1, " + quoted(data) + ");";
}

// A temporary HOME whose global store path is known; the store exists once created.
class OpenCodeHome {
  public:
    const fs::path& path() const { return home_.path(); }
    fs::path global_store() const { return path() / ".local/share/opencode/opencode.db"; }

    // The store as OpenCode creates it, with `extra` SQL run after the schema.
    void create_global_store(const std::string& extra = "") const {
        fs::create_directories(global_store().parent_path());
        execute_sql(global_store(), real_schema() + "PRAGMA journal_mode=WAL;" + extra);
    }
    // A store of the caller's own schema (older or damaged layouts).
    void create_global_store_from(const std::string& sql) const {
        fs::create_directories(global_store().parent_path());
        execute_sql(global_store(), sql);
    }
    void run(const std::string& sql) const { execute_sql(global_store(), sql); }

  private:
    TempHome home_;
};

}  // namespace tavrin::test::opencode
