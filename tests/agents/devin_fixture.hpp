/*
 * Gives Devin tests a real SQLite database to query instead of a mock. The metrics and call
 * helpers build the parts that assistant turns into message text, and Store::message inserts such
 * text as a row of a session. A Store has to stay alive while the adapter is called, because the
 * environment variable it holds is what leads the adapter to the database.
 */
#pragma once
// Devin's session store as the tests lay it out: the two tables and the columns Devin's store
// has that the adapter reads, in write-ahead-log mode as Devin keeps it, at the path
// CHISEL_SESSION_DB names under a temporary HOME. Messages are the JSON Devin stores in
// message_nodes.chat_message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/sqlite_store.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test::devin {

namespace fs = std::filesystem;

// SQL escapes an apostrophe by doubling it, so it's becomes 'it''s'. Every text value put into a
// statement here goes through this.
inline std::string quoted(const std::string& text) {
    std::string literal = "'";
    for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
    return literal + "'";
}

// The journal mode is stored in the database file, so later connections find it in force. Row ids
// grow with each insert, which lets the index return a session's messages in insertion order.
inline const std::string SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_directory TEXT NOT NULL, model TEXT,"
    " created_at INTEGER, last_activity_at INTEGER);"
    "CREATE TABLE message_nodes (row_id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT,"
    " message_id TEXT, chat_message TEXT, created_at REAL);"
    "CREATE INDEX message_nodes_session ON message_nodes (session_id, row_id);";

inline std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact});
}

// An assistant message with request metrics and tool calls.
inline std::string assistant(const std::string& id, const std::string& request, Map metrics,
                             List calls = {}) {
    Map message{{"message_id", id},
                {"role", "assistant"},
                {"content", "working on it"},
                {"metadata", Map{{"request_id", request}, {"metrics", std::move(metrics)}}}};
    // A message without calls has no tool_calls key at all, rather than an empty list.
    if (!calls.empty()) message.set("tool_calls", std::move(calls));
    return compact(message);
}

inline std::string tool_result(const std::string& id, const std::string& call_id, Value content) {
    return compact(Map{{"message_id", id},
                       {"role", "tool"},
                       {"tool_call_id", call_id},
                       {"content", std::move(content)}});
}

inline Value call(const std::string& id, const std::string& name, Map arguments) {
    return Map{{"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
}

// All four counts share one type, so swapped arguments would compile unnoticed; the order is
// input, cache read, cache creation, output.
inline Map metrics(std::int64_t input, std::int64_t cache_read, std::int64_t cache_creation,
                   std::int64_t output) {
    return Map{{"input_tokens", input},
               {"cache_read_tokens", cache_read},
               {"cache_creation_tokens", cache_creation},
               {"output_tokens", output}};
}

// A temporary HOME whose CHISEL_SESSION_DB names a store file in it.
class Store {
  public:
    Store() : db_(home_.path() / "devin" / "sessions.db"), env_("CHISEL_SESSION_DB", db_.string()) {
        // SQLite creates a missing database file but not its folder, so the folder has to come
        // first.
        fs::create_directories(db_.parent_path());
        execute_sql(db_, SCHEMA);
    }
    const fs::path& db() const { return db_; }
    const fs::path& home() const { return home_.path(); }

    void session(const std::string& id, const fs::path& directory, std::int64_t last_activity,
                 const std::string& model = "claude-sonnet-4-5") const {
        // Values are given by position, so a change to the columns of sessions must be matched
        // here. The creation time is fixed at 1, leaving last_activity as the only time that
        // differs between sessions.
        execute_sql(db_, "INSERT INTO sessions VALUES (" + quoted(id) + ", " +
                             quoted(directory.string()) + ", " + quoted(model) + ", 1, " +
                             std::to_string(last_activity) + ");");
    }
    void message(const std::string& session, const std::string& chat_message,
                 double created_at = 1.0) const {
        // The text is stored as given, without a check that it is JSON, and message_id stays NULL.
        execute_sql(db_,
                    "INSERT INTO message_nodes (session_id, chat_message, created_at) VALUES (" +
                        quoted(session) + ", " + quoted(chat_message) + ", " +
                        std::to_string(created_at) + ");");
    }

  private:
    // Declaration order matters: db_ is built from home_ and env_ from db_. Destruction runs in
    // reverse, so the variable's guard goes before the folder it points into.
    TempHome home_;
    fs::path db_;
    ScopedEnv env_;
};

}  // namespace tavrin::test::devin
