#pragma once
// Cursor's chats laid out as Cursor's command-line agent lays them out, under a temporary HOME:
// ~/.cursor/chats/<hash>/<session id>/ with meta.json and store.db, the store's `blobs` table
// holding JSON message blobs beside binary index blobs, and a `meta` table.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/debug_log.hpp"
#include "support/sqlite_store.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test::cursor {

namespace fs = std::filesystem;

inline constexpr const char* SESSION_A = "5e551011-aaaa-4bbb-8ccc-000000000001";
inline constexpr const char* SESSION_B = "5e551011-aaaa-4bbb-8ccc-000000000002";

// SQL text of a byte string: X'..' with every byte in hexadecimal.
inline std::string blob_literal(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string literal = "X'";
    for (const unsigned char c : bytes) {
        literal += DIGITS[c >> 4];
        literal += DIGITS[c & 15];
    }
    return literal + "'";
}

// An assistant message of Cursor's store whose content holds a tool-call block per name.
inline std::string tool_calls_message(const std::vector<std::string>& tools) {
    List content{Map{{"type", "text"}, {"text", "Looking at the code."}}};
    for (const std::string& tool : tools) {
        content.push_back(Map{{"type", "tool-call"},
                              {"toolCallId", "call_" + tool},
                              {"toolName", tool},
                              {"args", Map{{"path", "src/main.cpp"}}}});
    }
    return json::dump(Map{{"id", "1"}, {"role", "assistant"}, {"content", std::move(content)}},
                      {.layout = json::Layout::compact});
}

// The SQL that creates a chat store's tables and adds each blob as a BLOB value.
inline std::string store_sql(const std::vector<std::string>& blobs) {
    std::string sql =
        "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO meta VALUES ('0', 'x');";
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        sql += "INSERT INTO blobs VALUES ('b" + std::to_string(i) + "', " + blob_literal(blobs[i]) +
               ");";
    }
    return sql;
}

using test::debug_log_of;

class CursorHome {
  public:
    const fs::path& path() const { return home_.path(); }
    fs::path chats() const { return path() / ".cursor" / "chats"; }
    fs::path chat_dir(const std::string& id, const std::string& hash = "h1") const {
        return chats() / hash / id;
    }

    // A chat folder with the given meta.json text (and no store).
    fs::path add_chat(const std::string& id, const std::string& meta_text,
                      const std::string& hash = "h1") const {
        const fs::path dir = chat_dir(id, hash);
        fs::create_directories(dir);
        write_file(dir / "meta.json", meta_text);
        return dir;
    }
    // A chat launched in `cwd`, last updated at `updated_ms`.
    fs::path add_chat_in(const std::string& id, const fs::path& cwd, long long updated_ms,
                         const std::string& hash = "h1") const {
        return add_chat(
            id,
            json::dump(Map{{"cwd", cwd.string()}, {"updatedAtMs", updated_ms}, {"createdAtMs", 1}}),
            hash);
    }
    // The chat's store.db, built by `sql`.
    fs::path add_store(const std::string& id, const std::string& sql,
                       const std::string& hash = "h1") const {
        fs::create_directories(chat_dir(id, hash));
        const fs::path db = chat_dir(id, hash) / "store.db";
        execute_sql(db, sql);
        return db;
    }

  private:
    TempHome home_;
};

}  // namespace tavrin::test::cursor
