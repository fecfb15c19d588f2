/*
 * Exercises a read-only SQLite wrapper, mostly against real database files built in a temporary
 * folder. SQL text creates a file first, then a Connection opens it read-only, and its prepared
 * statements are bound, stepped and read by column. File digests and checks for side files show
 * what a read leaves on disk, while thrown errors are told apart by kind, such as busy or damaged.
 */
#include "tavrin/utils/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/guarded.hpp"
#include "support/sqlite_store.hpp"
#include "support/temp.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sqlite::ColumnType;
using sqlite::Connection;
using test::execute_sql;
using test::TempDir;

// Drains the statement and keeps column 0 of each row. NULL becomes "<null>", so a null row still
// counts and differs from an empty text. The statement is taken by value, so a named one has to be
// moved in.
std::vector<std::string> texts_of(sqlite::Statement statement) {
    std::vector<std::string> texts;
    while (statement.step()) texts.emplace_back(statement.text(0).value_or("<null>"));
    return texts;
}

TEST(Sqlite, ReadsRowsWithValuesBoundNeverSpliced) {
    TempDir dir;
    execute_sql(dir / "s.db",
                "CREATE TABLE t (k TEXT, i INTEGER, r REAL, b BLOB);"
                "INSERT INTO t VALUES ('plain', 7, 1.5, x'00ff'), (NULL, NULL, NULL, NULL),"
                "('x'' OR ''1''=''1', 1, 0, NULL);");
    const Connection db = Connection::open_read_only(dir / "s.db");

    // Spliced into the SQL, this text would read k = 'x' OR '1'='1', which is true for all three
    // rows. Bound, it is compared as one value and matches only the third.
    auto by_key = db.prepare("SELECT k FROM t WHERE k = ?1");
    by_key.bind(1, "x' OR '1'='1");
    EXPECT_EQ(texts_of(std::move(by_key)), std::vector<std::string>{"x' OR '1'='1"});

    auto first = db.prepare("SELECT k, i, r, b FROM t WHERE i = ?1");
    first.bind(1, std::int64_t{7});
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.value(0), Value("plain"));
    EXPECT_EQ(first.value(1), Value(7));
    EXPECT_EQ(first.value(2), Value(1.5));
    // A blob shows up in column_type() but value() gives null for it, so the type is what tells
    // x'00ff' from a real NULL.
    EXPECT_EQ(first.column_type(3), ColumnType::blob);
    EXPECT_TRUE(first.value(3).is_null());
    EXPECT_FALSE(first.step());

    auto nulls = db.prepare("SELECT k, i FROM t WHERE k IS NULL");
    ASSERT_TRUE(nulls.step());
    EXPECT_EQ(nulls.column_type(0), ColumnType::null);
    EXPECT_FALSE(nulls.text(0).has_value());
    EXPECT_TRUE(nulls.value(1).is_null());
}

TEST(Sqlite, NeverWritesTheDatabaseAndDistrustsItsSchema) {
    TempDir dir;
    execute_sql(dir / "s.db", "CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a');");
    const std::string before = test::file_digest(dir / "s.db");
    {
        // The scope closes the connection before the second digest, so anything written on closing
        // would be caught too.
        const Connection db = Connection::open_read_only(dir / "s.db");
        EXPECT_THROW(db.prepare("INSERT INTO t VALUES ('b')").step(), sqlite::Error);
        EXPECT_THROW(db.prepare("PRAGMA user_version = 5").step(), sqlite::Error);
        // With trusted_schema at 0, SQLite refuses functions not marked innocuous when views,
        // triggers or other schema parts call them.
        EXPECT_EQ(texts_of(db.prepare("PRAGMA trusted_schema")), std::vector<std::string>{"0"});
    }
    EXPECT_EQ(test::file_digest(dir / "s.db"), before);
}

TEST(Sqlite, RefusesWhatIsNoDatabaseFileWithoutBlocking) {
    TempDir dir;
    EXPECT_THROW(Connection::open_read_only(dir / "missing.db"), sqlite::Error);
    int index = 0;
    for (const auto& entry : test::hostile_entries()) {
        SCOPED_TRACE(entry.kind);
        const fs::path at = dir / (std::to_string(++index) + ".db");
        entry.make(at);
        EXPECT_EQ(test::run_guarded([&] {
                      try {
                          // SQLite does not read the file's header on opening, so listing the
                          // tables is what forces it to look at the content. The lambda returns
                          // true only if sqlite::Error is thrown.
                          Connection::open_read_only(at).table_names();
                      } catch (const sqlite::Error&) {
                          return true;
                      }
                      return false;
                  }),
                  "passed");
    }
    test::write_file(dir / "text.db", "this is no database, only some text of a decent length\n");
    try {
        Connection::open_read_only(dir / "text.db").table_names();
        FAIL() << "read text as a database";
    } catch (const sqlite::Error& error) {
        EXPECT_TRUE(error.damaged()) << error.what();
    }
}

TEST(Sqlite, UriEncodesOnlyWhatSqliteReadsAsSyntax) {
    EXPECT_EQ(sqlite::read_only_uri("/home/a b/x.db"), "file:///home/a b/x.db?mode=ro");
    EXPECT_EQ(sqlite::read_only_uri("/h/50%?#/x.db", true),
              "file:///h/50%25%3F%23/x.db?mode=ro&immutable=1");
    EXPECT_EQ(sqlite::read_only_uri("rel/x.db"), "file:rel/x.db?mode=ro");
    EXPECT_EQ(sqlite::read_only_uri("//srv/x.db"), "file:////srv/x.db?mode=ro");
}

TEST(Sqlite, FoldersWithUriCharactersOpenTheirOwnFile) {
    TempDir dir;
    // "a%3Fb" would decode to "a?b" and "q?x" would end the path at "q" if left as they are.
    for (const char* folder : {"a%3Fb", "a?b", "q?x", "h#y", "50%"}) {
        SCOPED_TRACE(folder);
        fs::create_directory(dir / folder);
        execute_sql(dir / folder / "s.db", std::string("CREATE TABLE t (k TEXT);") +
                                               "INSERT INTO t VALUES ('" + folder + "');");
        // The stored row is the folder's own name, so reading it back proves which file was
        // opened.
        const Connection db = Connection::open_read_only(dir / folder / "s.db");
        EXPECT_EQ(texts_of(db.prepare("SELECT k FROM t")), std::vector<std::string>{folder});
    }
    EXPECT_FALSE(fs::exists(dir / "q"));
}

bool has_side_files(const fs::path& db) {
    return fs::exists(db.string() + "-wal") || fs::exists(db.string() + "-shm");
}

TEST(Sqlite, AWriteAheadLogDatabaseIsReadWithoutLeavingFilesWhenAsked) {
    TempDir dir;
    const fs::path db = dir / "s.db";
    execute_sql(db,
                "PRAGMA journal_mode=WAL; CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a');");
    // The last connection to close normally folds the log into the database and deletes both side
    // files. The later checks mean something only from this clean start.
    ASSERT_FALSE(has_side_files(db));
    const std::string before = test::file_digest(db);

    const sqlite::ReadOnlyOptions no_files{.create_no_files = true};
    EXPECT_EQ(texts_of(Connection::open_read_only(db, no_files).prepare("SELECT k FROM t")),
              std::vector<std::string>{"a"});
    EXPECT_FALSE(has_side_files(db));
    EXPECT_EQ(test::file_digest(db), before);

    // A plain read-only read is what leaves them.
    EXPECT_EQ(texts_of(Connection::open_read_only(db).prepare("SELECT k FROM t")),
              std::vector<std::string>{"a"});
    EXPECT_TRUE(has_side_files(db));
}

TEST(Sqlite, AWriterStillAtWorkIsSeenThroughItsLog) {
    TempDir dir;
    const fs::path db = dir / "s.db";
    execute_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (k TEXT);");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES ('live')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The open writer's row is still in the log, so reading the main file alone would find an
    // empty table. The rows are fetched before sqlite3_close, which could move the row into the
    // main file and hide a reader that skips the log.
    const auto rows = texts_of(
        Connection::open_read_only(db, {.create_no_files = true}).prepare("SELECT k FROM t"));
    sqlite3_close(writer);
    EXPECT_EQ(rows, std::vector<std::string>{"live"});
}

TEST(Sqlite, ALockedDatabaseIsWaitedForUpToTheBusyTimeout) {
    TempDir dir;
    const fs::path db = dir / "s.db";
    execute_sql(db, "CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a');");
    {
        // This lock outlasts the 50ms wait, so the reader has to give up with a busy error. The
        // scope then releases it before the next holder needs the same database.
        test::WriteLockHolder lock(db);
        const Connection reader = Connection::open_read_only(db, {.busy_timeout = 50ms});
        try {
            reader.table_names();
            FAIL() << "read a locked database";
        } catch (const sqlite::Error& error) {
            EXPECT_TRUE(error.busy()) << error.what();
        }
    }
    test::WriteLockHolder brief_lock(db, 100ms);
    // Here the 10s timeout is far longer than the 100ms lock, so the same kind of read waits and
    // succeeds.
    const Connection patient = Connection::open_read_only(db, {.busy_timeout = 10s});
    EXPECT_EQ(texts_of(patient.prepare("SELECT k FROM t")), std::vector<std::string>{"a"});
}

TEST(Sqlite, ListsTablesAndTheirColumnsByBoundName) {
    TempDir dir;
    execute_sql(dir / "s.db",
                "CREATE TABLE session (id TEXT, directory TEXT, time_updated INTEGER);"
                "CREATE TABLE \"odd\"\"name\" (x);"
                "CREATE INDEX session_dir ON session (directory);"
                "CREATE VIEW recent AS SELECT id FROM session;");
    const Connection db = Connection::open_read_only(dir / "s.db");
    // The index and the view are left out. The doubled quotes in the SQL stand for one, so the
    // name comes back as odd"name.
    EXPECT_EQ(db.table_names(), (std::set<std::string, std::less<>>{"odd\"name", "session"}));
    EXPECT_EQ(db.column_names("session"),
              (std::vector<std::string>{"id", "directory", "time_updated"}));
    EXPECT_EQ(db.column_names("odd\"name"), std::vector<std::string>{"x"});
    EXPECT_TRUE(db.column_names("missing").empty());
    // The whole text is looked up as one table name, so like "missing" it gives an empty list and
    // no error.
    EXPECT_TRUE(db.column_names("session); DROP TABLE session; --").empty());
}

}  // namespace
}  // namespace tavrin
