/*
 * Exercises the commit log, a file with one JSON record a line, against real files in a temporary
 * folder. The tests write raw text or append records, call the readers and rewriters, then compare
 * counts, return values or the exact bytes left on disk. Appends and rewrites share one sidecar
 * lock: a rewrite that can't get it gives up, while an append goes ahead without it. The later
 * tests therefore take the lock themselves, in this process or against forked children, to show
 * that no line gets lost.
 */
#include "tavrin/services/commits/attestation_log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sidecar_lock.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;
using test::read_file;
using test::TempDir;
using test::write_file;

// Valid ids at both accepted lengths, 40 and 64 hex digits. Tests that need a line to be found
// rely on their being valid.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(64, 'c');

// An id needs exactly 40 or 64 characters from 0-9 and a-f. The case of 39 letters plus "g" has
// the right length and fails on the character alone, and values that aren't strings are refused
// rather than converted.
TEST(CommitHash, OnlyFullLowerCaseIdsCount) {
    const struct {
        Value value;
        bool valid;
    } cases[] = {
        {A, true},
        {C, true},
        {std::string(39, 'a'), false},
        {std::string(41, 'a'), false},
        {std::string(63, 'c'), false},
        {std::string(40, 'A'), false},
        {std::string(39, 'a') + "g", false},
        {"", false},
        {Value(), false},
        {42, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_commit_hash(c.value), c.valid) << json::dump(c.value);
}

// The text mixes three line endings on purpose: \n, \r\n and a lone \r. If the lone \r did not end
// a line, the record of C and the "unknown" record after it would run together and the counts
// below would shift.
TEST(AttestationLogReader, CountsEachLineByEventAndBySyncState) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    write_file(log, "{\"commit\": \"" + A +
                        "\", \"agent\": \"claude-code\", \"synced\": false}\n"
                        "{\"event\":\"attestation_skipped\",\"commit\":\"" +
                        B +
                        "\",\"synced\":false}\r\n"
                        "{\"commit\": \"" +
                        C +
                        "\", \"uploaded\": true}\r"
                        "{\"event\":\"commit_unattested\",\"commit\":\"unknown\",\"branch\":"
                        "\"unknown\",\"synced\":false}\n"
                        "[1, 2]\n"
                        "\n"
                        "   \n"
                        "not json\n"
                        "{\"event\": \"commit_unattested\", \"commit\": \"" +
                        A + "\", \"synced\": true}\n");
    const AttestationLog result = read_attestation_log(files);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.pending[0]["commit"].as_string(), A);
    EXPECT_EQ(result.pending[1]["commit"].as_string(), B);
    // Uploaded are C, through the older-style "uploaded" key, and the last line, through "synced".
    // A commit may have several lines and each is counted, so A is both pending and uploaded here.
    EXPECT_EQ(result.uploaded, 2);
    EXPECT_EQ(result.skipped, 1);
    // The "unknown" record counts as unattested and as unaddressable but is not pending, since it
    // names no valid commit. Blank lines count nowhere; the list and the text that is not JSON
    // make the two corrupt ones.
    EXPECT_EQ(result.unattested, 2);
    EXPECT_EQ(result.attested, 2);
    EXPECT_EQ(result.unaddressable, 1);
    EXPECT_EQ(result.corrupt, 2);
}

TEST(AttestationLog, AMissingLogIsEmptyAndTheFirstAppendCreatesIt) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    // Reading, looking up and replacing treat a missing log as empty and create nothing, not even
    // its folder. The append makes both.
    EXPECT_EQ(read_attestation_log(files).size(), 0u);
    EXPECT_FALSE(logged_entry(files, A));
    EXPECT_FALSE(replace_log_entry(files, Map{{"commit", A}}));
    EXPECT_FALSE(fs::exists(log.parent_path()));

    // Appended lines are pure ASCII with a space after each colon and comma, so the accented
    // letter is stored as an escape. Other tests compare whole files and depend on this form.
    append_log_entry(files, Map{{"commit", A}, {"summary", "caf\u00e9"}, {"synced", false}});
    EXPECT_EQ(read_file(log),
              "{\"commit\": \"" + A + "\", \"summary\": \"caf\\u00e9\", \"synced\": false}\n");
}

// A full disk stops a write part-way: the half line must not stay for the next one to be glued
// onto, and the failure must reach the caller (which then keeps the commit another way).
TEST(AttestationLog, AnAppendThatDoesNotFitLeavesNothingOfItself) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    append_log_entry(files, Map{{"commit", A}, {"synced", false}});
    const std::string before = read_file(log);
    // The first record takes 72 bytes, so the limit is 172. The second needs over 4096 and is cut
    // off part-way, which forces the append to take back what it has already written.
    const std::string outcome = test::run_guarded(
        [&] {
            try {
                // An append that returns normally falls through to false, so a swallowed error
                // fails the test just as a wrong error code does.
                append_log_entry(files, Map{{"commit", B}, {"summary", std::string(4096, 's')}});
            } catch (const fs::filesystem_error& error) {
                return error.code() == std::errc::file_too_large;
            }
            return false;
        },
        {.file_size_limit = before.size() + 100});
    EXPECT_EQ(outcome, "passed");
    EXPECT_EQ(read_file(log), before);
    // With the limit gone the same commit can be appended. A leftover half line would be joined to
    // this one and show up as corrupt. B has no "synced" key and still counts as waiting for
    // upload.
    append_log_entry(files, Map{{"commit", B}});
    EXPECT_EQ(read_attestation_log(files).corrupt, 0);
    EXPECT_EQ(read_attestation_log(files).size(), 2u);
}

TEST(AttestationLog, ScannerAndRewritersFindExactlyTheCommit) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    const std::string compact_b = "{\"commit\":\"" + B + "\",\"synced\":false}";
    // A has two records and also stands inside a list, which is no record. The blank lines and the
    // compact spacing of B show which bytes a rewrite leaves alone.
    write_file(log, "\n{\"commit\":\"" + A + "\",\"n\":1,\"uploaded\":true}\n[\"" + A + "\"]\n" +
                        compact_b + "\n{\"commit\":\"" + A + "\",\"n\":2}\n\n");

    // With several lines for a commit, the first one wins.
    EXPECT_EQ((*logged_entry(files, A))["n"].as_int(), 1);
    // Lookup takes full ids; a 12-character prefix finds nothing.
    EXPECT_FALSE(logged_entry(files, A.substr(0, 12)));
    EXPECT_TRUE(commit_already_logged(files, B));

    const std::string before = read_file(log);
    // Replacing never adds: a commit without a line gives false and leaves the file as it was.
    EXPECT_FALSE(replace_log_entry(files, Map{{"commit", C}}));
    EXPECT_EQ(read_file(log), before);

    // The first line of A is swapped whole, so its old "uploaded" key is gone instead of merged.
    // The second line of A, the list, the blank lines and B's spacing stay byte for byte.
    EXPECT_TRUE(replace_log_entry(files, Map{{"commit", A}, {"n", 3}, {"synced", false}}));
    EXPECT_EQ(read_file(log), "\n{\"commit\": \"" + A + "\", \"n\": 3, \"synced\": false}\n[\"" +
                                  A + "\"]\n" + compact_b + "\n{\"commit\":\"" + A +
                                  "\",\"n\":2}\n\n");
    // The rewritten log is readable and writable by its owner alone.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Unlike a replacement, marking reaches both lines of A. It also writes the records out
    // afresh, so B gains spaces while staying unsynced, and the blank lines go. The item without a
    // commit is passed over.
    EXPECT_TRUE(mark_synced(files, List{Map{{"commit", A}}, Map{{"other", 1}}}));
    EXPECT_EQ(read_file(log), "{\"commit\": \"" + A + "\", \"n\": 3, \"synced\": true}\n[\"" + A +
                                  "\"]\n{\"commit\": \"" + B + "\", \"synced\": false}\n" +
                                  "{\"commit\": \"" + A + "\", \"n\": 2, \"synced\": true}\n");
    for (const auto& entry : fs::directory_iterator(log.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

// A walk asks of many commits at once: one read of the log answers them all, with what the
// one-commit scanner answers for each.
TEST(AttestationLog, ManyCommitsAreLookedUpInOnePass) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    std::string text;
    std::unordered_set<std::string> expected;
    for (int n = 0; n < 200; ++n) {
        std::string commit = std::to_string(n);
        // Pads each number to a 40-digit id: 7 becomes 39 times "a" and then "7", 123 becomes 37
        // times "a" and then "123".
        commit.insert(0, 40 - commit.size(), 'a');
        text += "{\"commit\": \"" + commit + "\", \"summary\": \"after " + B + "\"}\n";
        expected.insert(commit);
    }
    // Each of these lines is a near miss: an id in a list, a number as the commit, an id in plain
    // text. A search for the bare text would wrongly find C.
    text += "[\"" + C + "\"]\n{\"commit\": 7}\nnot json " + C + "\n\n";
    text += "{\"commit\":\"" + C + "\",\"branch\":\"caf\xe9\"}\n";  // not UTF-8
    write_file(log, text);

    EXPECT_EQ(logged_commits(files), expected);
    // B stands in a summary only, C in lines that are no record of it.
    for (const std::string& commit : {B, C}) {
        EXPECT_FALSE(logged_commits(files).contains(commit));
        EXPECT_FALSE(commit_already_logged(files, commit));
    }
    const TempDir empty;
    EXPECT_TRUE(logged_commits(RepositoryFiles(empty.path())).empty());
}

TEST(AttestationLog, MarkingNothingTouchesNothing) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    write_file(log, "{\"commit\":\"" + A + "\"}\n");
    // An empty id and a record without one leave nothing to mark, so the call returns false, with
    // the log unchanged and no lock file beside it.
    EXPECT_FALSE(mark_synced(files, List{Map{{"commit", ""}}, Map{}}));
    EXPECT_EQ(read_file(log), "{\"commit\":\"" + A + "\"}\n");
    EXPECT_FALSE(fs::exists(sidecar_lock::sidecar_path(log)));
}

// A raw byte from an old shell fallback stops only its own line: readers skip it with a
// warning naming the line, and the rewriters keep it byte for byte.
TEST(AttestationLog, ALineThatIsNotUtf8IsSkippedAndKept) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    const std::string bad = "{\"commit\":\"" + B + "\",\"branch\":\"caf\xe9\",\"synced\":false}";
    write_file(log, "{\"commit\": \"" + A + "\", \"synced\": false}\n\n" + bad + "\n");

    testing::internal::CaptureStderr();
    const AttestationLog result = read_attestation_log(files);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.pending[0]["commit"].as_string(), A);
    EXPECT_EQ(result.corrupt, 1);
    EXPECT_NE(warnings.find("line 3 of " + log.string()), std::string::npos) << warnings;
    EXPECT_TRUE(logged_entry(files, A));
    EXPECT_FALSE(logged_entry(files, B));

    // B is asked for too, but its line can't be read and so keeps "synced": false. The result is
    // still true because A was marked. The blank line also stays here, unlike in the rewrite of a
    // fully readable log.
    EXPECT_TRUE(mark_synced(files, List{Map{{"commit", A}}, Map{{"commit", B}}}));
    EXPECT_EQ(read_file(log), "{\"commit\": \"" + A + "\", \"synced\": true}\n\n" + bad + "\n");
}

TEST(AttestationLog, RewritesNeverRunWithoutTheLock) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    const std::string content = "{\"commit\":\"" + A + "\"}\n";
    write_file(log, content);
    // Taken directly and not through LogLockHold, so the log's functions see a foreign holder even
    // though it is this process.
    sidecar_lock::SidecarLock other(log);  // another writer holds the lock past the wait
    ASSERT_TRUE(other.acquired());
    EXPECT_THROW(replace_log_entry(files, Map{{"commit", A}, {"n", 1}}), LogBusy);
    // The two rewriters report a busy log differently: replacing throws LogBusy, marking returns
    // false. Callers have to handle both.
    EXPECT_FALSE(mark_synced(files, List{Map{{"commit", A}}}));
    EXPECT_EQ(read_file(log), content);
}

TEST(AttestationLog, WritesInsideAHoldDoNotWaitForTheLockAgain) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    LogLockHold hold(files, std::chrono::seconds(1));
    ASSERT_TRUE(hold.acquired());
    append_log_entry(files, Map{{"commit", A}, {"synced", false}});
    // A rewrite must not run without the lock; under the process's own hold it runs at once.
    EXPECT_TRUE(replace_log_entry(files, Map{{"commit", A}, {"synced", false}, {"n", 1}}));
    EXPECT_TRUE(mark_synced(files, List{Map{{"commit", A}}}));
    EXPECT_EQ((*logged_entry(files, A))["synced"], Value(true));
    // A second hold in the same process joins the first instead of waiting for it.
    const LogLockHold nested(files, std::chrono::seconds(1));
    EXPECT_TRUE(nested.acquired());
}

// Appenders that waited in vain for the lock write without it while the holder keeps rewriting
// the file: each line survives, whether it reached the replaced file or the new one.
TEST(AttestationLog, AppendsWithoutTheLockSurviveRewrites) {
    TempDir dir;
    const RepositoryFiles files(dir.path());
    const fs::path log = paths::log_jsonl(dir.path());
    write_file(log, "{\"commit\": \"" + A + "\", \"synced\": false}\n");
    constexpr int APPENDERS = 12;
    // The pipe is the starting gun: each child blocks in its read until the parent holds the lock
    // and sends one byte per child.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < APPENDERS; ++i) {
        const pid_t child = ::fork();
        // The child leaves through _exit, which runs no destructors or exit handlers, so the
        // temporary folder and the test run stay the parent's to finish.
        if (child == 0) {
            char byte = 0;
            const bool started = ::read(go[0], &byte, 1) == 1;
            // One hex digit sets the children's ids apart: child 10 writes 38 times "d" and then
            // "a0".
            append_log_entry(files, Map{{"commit", std::string(38, 'd') + "0123456789ab"[i] + "0"},
                                        {"synced", false}});
            ::_exit(started ? 0 : 1);
        }
        children.push_back(child);
    }
    {
        // Taken after the fork, so the children do not inherit this process's record of it.
        LogLockHold hold(files, std::chrono::seconds(1));
        ASSERT_TRUE(hold.acquired());
        ASSERT_EQ(::write(go[1], std::string(APPENDERS, 'g').data(), APPENDERS), APPENDERS);
        // The hold lasts until the last child has been reaped, so each append happens while the
        // lock is taken. Waiting with WNOHANG returns at once, which keeps the marking going in
        // between.
        for (std::size_t exited = 0; exited < children.size();) {
            mark_synced(files, List{Map{{"commit", A}}});
            int status = 0;
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done > 0) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                ++exited;
            }
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    const AttestationLog read = read_attestation_log(files);
    EXPECT_EQ(read.corrupt, 0);
    // A alone was marked, and no rewrite may have doubled its line.
    EXPECT_EQ(read.uploaded, 1);
    // A line may be written twice when its appender and the rewrite both carried it over; none
    // may be missing.
    std::set<std::string> commits;
    for (const Value& entry : read.pending) commits.insert(entry["commit"].as_string());
    EXPECT_EQ(commits.size(), static_cast<std::size_t>(APPENDERS));
}

}  // namespace
}  // namespace tavrin::commits
