#pragma once
// Real SQLite files for tests: databases built from SQL text the way an agent would lay them
// out, and a second process holding a write lock on one.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::test {

namespace fs = std::filesystem;

// Opens (creating when missing) the database at `db` read-write and runs the SQL text; throws
// with SQLite's message when a statement fails.
void execute_sql(const fs::path& db, std::string_view script);

// The SHA-256 of a file's bytes, to show that a read left it untouched.
std::string file_digest(const fs::path& path);

// Another process that holds a write lock on a database ("BEGIN EXCLUSIVE"; in a rollback-journal
// database that keeps every reader out). The lock is held from construction until release(),
// destruction or, with `hold_for`, until the holder gives it up by itself after that long.
class WriteLockHolder {
  public:
    explicit WriteLockHolder(const fs::path& db,
                             std::optional<std::chrono::milliseconds> hold_for = std::nullopt);
    ~WriteLockHolder();
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    void release();

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

}  // namespace tavrin::test
