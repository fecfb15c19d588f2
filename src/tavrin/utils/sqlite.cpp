/*
 * Opens SQLite databases read-only and wraps the library's handles in owning, movable objects.
 * Opening first probes the file through a plain descriptor, and what the probe finds in the header
 * helps decide how the URI for SQLite is built. The resulting Connection prepares Statements,
 * which the caller binds, then steps, then reads column by column. Failing result codes from
 * opening, preparing, binding and stepping become Error, with the message taken from the
 * connection.
 */
#include "tavrin/utils/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"

namespace tavrin::sqlite {
namespace {

// Bytes 18 and 19 of a database header hold the file format versions; 2 means write-ahead log.
constexpr std::size_t WAL_VERSION_OFFSET = 18;
constexpr unsigned char WAL_FORMAT_VERSION = 2;

struct FileProbe {
    bool write_ahead_log = false;
};

// Refuses anything but a regular file, without blocking on what stands at the path, and reads
// the header's journal format.
Expected<bounded_file::RegularFile, bounded_file::ReadError> open_without_link(
    const fs::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. O_NOFOLLOW makes the open fail
    // when the last component is a link; links in earlier folders are still followed.
    unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // errno is captured first, before a later call can overwrite it.
        const std::error_code error(errno, std::generic_category());
        return Unexpected(bounded_file::ReadError{error, error.message()});
    }
    return bounded_file::RegularFile::adopt(std::move(fd));
}

FileProbe probe_regular_file(const fs::path& path, bool refuse_links) {
    auto file = refuse_links ? open_without_link(path) : bounded_file::RegularFile::open(path);
    if (!file)
        throw Error("cannot open database " + path.string() + ": " + file.error().message, 0);
    std::array<unsigned char, WAL_VERSION_OFFSET + 2> header{};
    // A file shorter than the 20 bytes needed, an empty one included, counts as not write-ahead
    // log and is opened the ordinary way.
    const bool has_header =
        ::pread(file->descriptor(), header.data(), header.size(), 0) == ssize_t(header.size());
    return {.write_ahead_log =
                has_header && (header[WAL_VERSION_OFFSET] == WAL_FORMAT_VERSION ||
                               header[WAL_VERSION_OFFSET + 1] == WAL_FORMAT_VERSION)};
}

bool exists_beside(const fs::path& path, std::string_view suffix) {
    // += extends the file name itself, "a.db" to "a.db-wal", where / would look inside a folder
    // "a.db".
    fs::path sibling = path;
    sibling += suffix;
    // An entry that cannot be examined may be there: only a sure absence allows the shortcut.
    return file_status::entry_type(sibling) != fs::file_type::not_found;
}

// Escapes just the characters that would end the path or start an escape in a URI: "a?b#c%"
// becomes "a%3Fb%23c%25". Other bytes pass unchanged.
std::string percent_encoded(std::string_view text) {
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '?' || c == '#') {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0xF];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// The message belongs to the latest call on the handle, so this must run before another SQLite
// call on it. A failed open leaves a null handle only when memory for it ran out.
std::string message_of(sqlite3* db, std::string_view what) {
    return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

// Extended result codes are not switched on for these connections, so comparing with the primary
// codes is enough.
bool Error::busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

bool Error::damaged() const { return code_ == SQLITE_NOTADB || code_ == SQLITE_CORRUPT; }

std::string read_only_uri(const fs::path& path, bool immutable) {
    const std::string text = percent_encoded(path.string());
    // After "file:" a path starting with "//" would read as an authority; an empty one first
    // keeps every absolute path a path.
    std::string uri = path.is_absolute() ? "file://" + text : "file:" + text;
    uri += "?mode=ro";
    if (immutable) uri += "&immutable=1";
    return uri;
}

Connection Connection::open_read_only(const fs::path& path, const ReadOnlyOptions& options) {
    const FileProbe probe = probe_regular_file(path, options.refuse_links);
    // An immutable open takes no locks and looks for no changes, so all conditions must hold. A
    // database in another journal format is opened normally even with create_no_files.
    const bool immutable = options.create_no_files && probe.write_ahead_log &&
                           !exists_beside(path, "-wal") && !exists_beside(path, "-shm");
    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI makes SQLite read the name as a URI; without it "file:" and the query would
    // be part of a file name.
    const int opened = sqlite3_open_v2(
        read_only_uri(path, immutable).c_str(), &db,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | (options.refuse_links ? SQLITE_OPEN_NOFOLLOW : 0),
        nullptr);
    // SQLite usually hands out a handle even when opening fails. Owning it before the check closes
    // it on the throw, after the message has been read from it.
    Connection connection(db);
    if (opened != SQLITE_OK)
        throw Error(message_of(db, "cannot open database " + path.string()), opened);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // SQLite takes the timeout as an int, so longer waits are cut to 2147483647 ms, about 24 days,
    // before the cast.
    const auto timeout = std::min<std::chrono::milliseconds::rep>(options.busy_timeout.count(),
                                                                  std::numeric_limits<int>::max());
    sqlite3_busy_timeout(db, static_cast<int>(timeout));
    return connection;
}

// The source is left with a null handle, which its destructor may close without effect.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// With close_v2, a connection that still has unfinalized statements is kept by SQLite until the
// last is finalized, so a Statement may outlive its Connection object.
Connection::~Connection() { sqlite3_close_v2(db_); }

Statement Connection::prepare(std::string_view sql) const {
    sqlite3_stmt* statement = nullptr;
    const int result =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw Error(message_of(db_, "cannot prepare \"" + std::string(sql) + "\""), result);
    }
    // Empty text or a lone comment compiles without error but gives no statement.
    if (statement == nullptr) throw Error("no statement in \"" + std::string(sql) + "\"", 0);
    return Statement(statement, std::string(sql));
}

std::set<std::string, std::less<>> Connection::table_names() const {
    Statement statement = prepare("SELECT name FROM sqlite_master WHERE type='table'");
    std::set<std::string, std::less<>> names;
    while (statement.step()) {
        // The view is copied into the set because the next step() invalidates it.
        if (const auto name = statement.text(0)) names.emplace(*name);
    }
    return names;
}

std::vector<std::string> Connection::column_names(std::string_view table) const {
    Statement statement = prepare("SELECT name FROM pragma_table_info(?1)");
    statement.bind(1, table);
    std::vector<std::string> names;
    while (statement.step()) {
        if (const auto name = statement.text(0)) names.emplace_back(*name);
    }
    return names;
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old statement is finalized before its pointer is replaced; otherwise it would leak
        // and hold its connection open.
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

// Success differs by call: binding expects SQLITE_OK, while a finished step expects SQLITE_DONE.
void Statement::check(int result, int expected) const {
    if (result == expected) return;
    throw Error(message_of(sqlite3_db_handle(statement_), "\"" + sql_ + "\" failed"), result);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before
    // step(). Nothing here resets a statement, so bind every parameter before the first step(); a
    // later bind fails with a misuse error.
    check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8),
          SQLITE_OK);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
    check(sqlite3_bind_int64(statement_, index, number), SQLITE_OK);
    return *this;
}

// Stop at the first false: stepping a finished statement again makes SQLite run the query from the
// start.
bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    check(result, SQLITE_DONE);
    return false;
}

// Ask for the type before text(): once SQLite has converted a column, the type it reports is
// undefined.
ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(statement_, index)) {
        case SQLITE_INTEGER:
            return ColumnType::integer;
        case SQLITE_FLOAT:
            return ColumnType::real;
        case SQLITE_TEXT:
            return ColumnType::text;
        case SQLITE_BLOB:
            return ColumnType::blob;
        default:
            return ColumnType::null;
    }
}

std::optional<std::string_view> Statement::text(int index) const {
    const auto* data = sqlite3_column_text(statement_, index);
    if (data == nullptr) return std::nullopt;
    // The size is read after the text because the conversion decides it: integer 42 becomes "42",
    // 2 bytes. Taking the length from SQLite also keeps embedded NULs.
    const int size = sqlite3_column_bytes(statement_, index);
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string_view> Statement::blob(int index) const {
    // SQLite would hand out the bytes of a text or number as well, so the type is tested first.
    if (column_type(index) != ColumnType::blob) return std::nullopt;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    if (data == nullptr) return std::string_view();  // a blob of no bytes
    return std::string_view(data, static_cast<std::size_t>(size));
}

Value Statement::value(int index) const {
    switch (column_type(index)) {
        case ColumnType::integer:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement_, index)));
        case ColumnType::real:
            return Value(sqlite3_column_double(statement_, index));
        case ColumnType::text:
            // Copied into a string, so the value outlives the current row.
            return Value(std::string(*text(index)));
        default:
            return Value(nullptr);
    }
}

}  // namespace tavrin::sqlite
