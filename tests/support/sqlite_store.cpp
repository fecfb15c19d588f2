/*
 * Runs SQL scripts on database files, hashes files, and keeps a database locked from a forked
 * child. Two pipes join parent and child: the child writes one byte to the first once it has the
 * lock, and the parent closes its end of the second to make the child commit and exit. The
 * constructor returns only after that byte has arrived, so the lock has been taken before the test
 * goes on.
 */
#include "support/sqlite_store.hpp"

#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tavrin/utils/sha256.hpp"

namespace tavrin::test {
namespace {

sqlite3* open_read_write(const fs::path& db) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails; the message is copied from it
        // before the close.
        const std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + db.string() + ": " + message);
    }
    return handle;
}

// The locking child: takes the lock, says so on `ready_fd`, then waits for the parent to close
// `release_fd` (or for `hold_for` to pass) and ends its transaction.
[[noreturn]] void hold_lock(const fs::path& db, int ready_fd, int release_fd,
                            std::optional<std::chrono::milliseconds> hold_for) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(1);
    const char ready = 1;
    if (write(ready_fd, &ready, 1) != 1) _exit(1);
    // Nothing is ever written to this pipe. The parent's close counts as a hang-up, which poll
    // reports whatever events were asked for; a timeout of -1 waits without limit.
    pollfd released{.fd = release_fd, .events = POLLIN, .revents = 0};
    poll(&released, 1, hold_for ? static_cast<int>(hold_for->count()) : -1);
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    _exit(0);
}

}  // namespace

void execute_sql(const fs::path& db, std::string_view script) {
    sqlite3* handle = open_read_write(db);
    char* error = nullptr;
    // Test files need no durability, and syncing each statement would slow every test down.
    const std::string statements = "PRAGMA synchronous=OFF;" + std::string(script);
    const int result = sqlite3_exec(handle, statements.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (result != SQLITE_OK)
        throw std::runtime_error("SQL failed on " + db.string() + ": " + message);
}

std::string file_digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return sha256_hex(bytes);
}

WriteLockHolder::WriteLockHolder(const fs::path& db,
                                 std::optional<std::chrono::milliseconds> hold_for) {
    int ready[2];
    int released[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    if (pipe(released) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // If the child kept this write end open, the parent's close would never hang up the pipe.
        close(released[1]);
        hold_lock(db, ready[1], released[0], hold_for);
    }
    // With this copy closed, a child that exits without the lock makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    close(released[0]);
    release_fd_ = released[1];
    char byte = 0;
    const bool locked = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!locked) {
        // A constructor that throws gets no destructor call, so the child and the pipe end are
        // given up here.
        release();
        throw std::runtime_error("the second process could not lock " + db.string());
    }
}

WriteLockHolder::~WriteLockHolder() { release(); }

void WriteLockHolder::release() {
    // The close must come before waitpid, because a child without hold_for waits for nothing else.
    // Both fields are reset, so a second call does nothing.
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace tavrin::test
