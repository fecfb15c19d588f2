#pragma once
// The attestation log `log.jsonl`: the repository's index of recorded commits, one JSON object
// per line, normally one per commit, with a `synced` flag that the upload sets. Every write
// takes the log's sidecar lock; the two rewriters also read the file under that lock. An
// appender that waited in vain writes without it, so a rewrite carries over what was appended
// to the file it replaces, and such an appender writes again what is missing from the new file:
// no line is lost (in a rare interleaving one is written twice).
//
// A commit's record is decided and written under one hold (`LogLockHold`): the filing of a
// pending attestation, a capture and the catch-up each look at the commit's line and write it in
// the same hold, the archive file and the ledger segment included. Locks
// held together are always taken in one order: the upload's, then the log's, then a change's
// ledger (sealed by the record writer), so no holder waits for one that waits for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

// Every line of the log, classified twice: by event (attested, skipped, unattested) and by
// sync state (uploaded, pending, unaddressable); lines that are not objects are corrupt.
struct AttestationLog {
    List pending;  // unsynced lines of a full commit id, as they stand in the file
    std::int64_t uploaded = 0;
    std::int64_t skipped = 0;
    std::int64_t unaddressable = 0;  // unsynced lines without a full commit id: never uploaded
    std::int64_t corrupt = 0;
    std::int64_t attested = 0;
    std::int64_t unattested = 0;

    std::size_t size() const { return pending.size(); }
};

// A full commit id: 40 or 64 lower-case hexadecimal digits, nothing else.
bool is_valid_commit_hash(std::string_view value);
bool is_valid_commit_hash(const Value& value);
inline bool is_valid_commit_hash(const std::string& value) {
    return is_valid_commit_hash(std::string_view(value));
}

// Every function below works on the log of the repository whose files it is given, `log.jsonl`
// of its platform folder (paths::log_jsonl), reached through those files.

// The log classified; a missing or unreadable file reads as empty. A line that is not UTF-8 is
// counted corrupt with a warning naming its line number, and the other lines count as usual.
AttestationLog read_attestation_log(const repository_files::RepositoryFiles& files);

// The first line held for exactly `commit`, parsed; none when there is none or the log cannot
// be read. Only lines that hold the id's text are parsed; a line that is not UTF-8 is skipped.
std::optional<Map> logged_entry(const repository_files::RepositoryFiles& files,
                                std::string_view commit);
bool commit_already_logged(const repository_files::RepositoryFiles& files, std::string_view commit);
// Whether a log line is marked as sent: `synced`, or the legacy `uploaded`.
bool is_synced(const Map& entry);
// Every commit id that a line of the log is held for, from one pass over it (a walk asking of
// many commits reads the log once, not once each); empty when the log cannot be read. A line that
// is not UTF-8 counts for nothing, as it does for `logged_entry`.
std::unordered_set<std::string> logged_commits(const repository_files::RepositoryFiles& files);
// The "timestamp" text of every line of the log that carries one, in the file's order; empty
// when the log cannot be read.
std::vector<std::string> logged_timestamps(const repository_files::RepositoryFiles& files);

// One line as this module writes it: ", " and ": " separators, keys in the entry's order,
// everything outside ASCII escaped.
std::string log_line(const Map& entry);

// Adds one line under the log's lock (fail-open: after the wait it appends without it).
void append_log_entry(const repository_files::RepositoryFiles& files, const Map& entry);
// Adds several lines in one write under one hold of the lock.
void append_log_entries(const repository_files::RepositoryFiles& files,
                        const std::vector<Map>& entries);

// Rewrites in place the first line held for the entry's commit; false, with the file untouched,
// when there is none (the caller appends instead). Raises LogBusy when the lock cannot be had:
// a rewrite is never done without it.
bool replace_log_entry(const repository_files::RepositoryFiles& files, const Map& entry);

// Marks every line of the batch's commits synced (dropping a legacy `uploaded`) and writes every
// object line in this module's layout. Without the lock the rewrite is skipped (DEBUG line) and
// the lines stay pending for a later sync. Returns whether the log was rewritten.
bool mark_synced(const repository_files::RepositoryFiles& files, const List& batch);

// A rewrite that could not get the log's lock in time.
class LogBusy : public std::system_error {
  public:
    explicit LogBusy(const fs::path& log_path);
};

// One hold of the log's lock around work that must not interleave with other writers (the
// catch-up's whole walk, one capture's check and append): while it lives, the appends and
// rewrites of this process run under it at once instead of waiting for the lock a second time.
// A hold made while this process already holds the lock joins that hold.
class LogLockHold {
  public:
    LogLockHold(const repository_files::RepositoryFiles& files,
                std::chrono::duration<double> timeout);
    ~LogLockHold();
    LogLockHold(const LogLockHold&) = delete;
    LogLockHold& operator=(const LogLockHold&) = delete;

    bool acquired() const { return !lock_ || lock_->acquired(); }

  private:
    fs::path log_path_;
    std::optional<sidecar_lock::SidecarLock> lock_;  // none when joining an outer hold
};

}  // namespace tavrin::commits
