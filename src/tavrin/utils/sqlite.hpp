#pragma once
// Read-only access to SQLite databases that other programs own (agents' session stores). A
// database is only ever opened read-only through a "file:" URI, with defensive mode on and the
// schema untrusted, so neither a query nor a crafted schema can change it; values always enter
// statements as bound parameters. Only regular files are opened, and the probe that tells so
// never blocks, whatever stands at the path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::sqlite {

namespace fs = std::filesystem;

// A database that could not be opened or a statement that failed: SQLite's message, and its
// primary result code (0 when the file was refused before SQLite saw it).
class Error : public std::runtime_error {
  public:
    Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    // The database stayed locked by another connection past the busy timeout.
    bool busy() const;
    // The file is not a database, or its content is damaged.
    bool damaged() const;

  private:
    int code_;
};

struct ReadOnlyOptions {
    // How long a statement waits for another connection's lock before it fails busy.
    std::chrono::milliseconds busy_timeout{0};
    // Never create files beside the database. A read of a write-ahead-log database creates
    // empty "-wal" and "-shm" files where they are missing; when neither exists no connection
    // is writing the database, so it is opened immutable instead and nothing appears.
    bool create_no_files = false;
    // Refuse a database that is a link: a file of a repository, whose clone may carry one
    // aimed at another program's store. The folders on the way are the caller's to check.
    bool refuse_links = false;
};

// The URI that opens `path` read-only: "file:" and the path with every "%", "?" and "#"
// percent-encoded (an absolute path after an empty authority, "file:///..."), then
// "?mode=ro", and "&immutable=1" when asked.
std::string read_only_uri(const fs::path& path, bool immutable = false);

enum class ColumnType { integer, real, text, blob, null };

// One prepared statement; rows are read in place between calls to step().
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds a value to the 1-based parameter `index`.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t number);

    // Moves to the next row: false after the last one. Throws Error.
    bool step();

    ColumnType column_type(int index) const;
    // The current row's column as text (a number in SQLite's text form), none when NULL. The
    // view lives until the next step().
    std::optional<std::string_view> text(int index) const;
    // The current row's column as its bytes when it holds a blob, else none. The view lives
    // until the next step().
    std::optional<std::string_view> blob(int index) const;
    // The current row's column as a value: null, integer, float or text; a blob reads as null.
    Value value(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* statement, std::string sql)
        : statement_(statement), sql_(std::move(sql)) {}
    // Throws Error for a result code that is not `expected`.
    void check(int result, int expected) const;

    sqlite3_stmt* statement_;
    std::string sql_;  // for messages
};

// One read-only connection, closed with the object.
class Connection {
  public:
    // Opens the regular file at `path` read-only. Throws Error when the path is missing or is
    // not a regular file (a link to one counts), or when SQLite cannot open it; a file that is
    // not a database fails at its first statement.
    static Connection open_read_only(const fs::path& path, const ReadOnlyOptions& options = {});

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Throws Error when the text is not one valid statement for this database.
    Statement prepare(std::string_view sql) const;

    // The names of the database's tables.
    std::set<std::string, std::less<>> table_names() const;
    // The columns of `table` in declaration order; empty when there is no such table. The
    // name is bound, never placed in the statement's text.
    std::vector<std::string> column_names(std::string_view table) const;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}

    sqlite3* db_;
};

}  // namespace tavrin::sqlite
