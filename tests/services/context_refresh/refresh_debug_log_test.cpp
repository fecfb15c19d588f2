/*
 * Checks the debug switch read from TAVRIN_DEBUG, the short text made from an exception, and the
 * log that write_sync_debug_log appends to. The log tests share a fixture whose temporary
 * directory plays the repository root: a test writes through a new RepositoryFiles on that root,
 * then reads the file back from the path that sync_log_path gives. The write hands back the log's
 * path, or nothing when it could not write.
 */
#include "tavrin/services/context_refresh/refresh_debug_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/temp.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::context_refresh {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The value is trimmed and compared without regard to case, so " On " counts as on. A lone "y" or
// another number such as "2" does not.
TEST(DebugSwitch, OnlyTheFourYesWordsTurnItOn) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {" On ", true}, {"TRUE", true}, {"yes", true}, {"1", true}, {"0", false},
        {"off", false}, {"y", false},   {"2", false},  {"", false}, {std::nullopt, false}};
    for (const auto& [value, on] : cases) {
        ScopedEnv debug("TAVRIN_DEBUG", value);
        EXPECT_EQ(tavrin_debug_enabled(), on) << value.value_or("(unset)");
    }
}

TEST(ShortExc, SaysWhatWentWrongAndNeverTheMessage) {
    const api_client::AgentApiError refused("Project 12 not found at /home/me/secret", 404, "x");
    EXPECT_EQ(short_exc(refused), "the service knows no such project for the key (HTTP 404)");
    // The path travels inside the exception, yet the expected text takes only the message of the
    // error code.
    const fs::filesystem_error missing("Cannot read", "/home/me/secret",
                                       std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(short_exc(missing),
              "a file could not be read or written (No such file or directory)");
    EXPECT_EQ(short_exc(repository_files::LeftAlone("/home/me/secret")),
              "a file of the repository was left alone");
    // A kind that short_exc does not recognise gets a fixed phrase, because its message may hold
    // anything, here a path.
    EXPECT_EQ(short_exc(std::runtime_error("/home/me/secret")), "an unexpected error");
}

class SyncLog : public ::testing::Test {
  protected:
    fs::path log() const { return sync_log_path(root_.path()); }
    TempDir root_;
    // Unlike short_exc, a log entry does hold the message, and the tests below search for it.
    const std::runtime_error error_{"the service answered 500 for /api/state/12"};
};

TEST_F(SyncLog, AFirstEntryCreatesTheFileOwnerOnlyBeginningWithAnEmptyLine) {
    // The mask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    const mode_t previous = ::umask(0);  // a new file would otherwise come out world-writable
    const auto written = write_sync_debug_log(repository_files::RepositoryFiles(root_.path()),
                                              "fetch_context", error_);
    ::umask(previous);

    ASSERT_EQ(written, log());
    EXPECT_EQ(log(), paths::platform_dir(root_.path()) / "logs" / "sync.log");
    const std::string text = read_file(log());
    EXPECT_TRUE(text.starts_with("\n--- ")) << text;
    EXPECT_NE(text.find(" stage=fetch_context ---\nRuntimeError: the service answered 500"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    write_sync_debug_log(repository_files::RepositoryFiles(root_.path()), "write_local_caches",
                         error_);
    const std::string both = read_file(log());
    // The first entry ends with a newline and the second begins with its own empty line, hence two
    // newlines before the dashes.
    EXPECT_NE(both.find("500 for /api/state/12\n\n--- "), std::string::npos) << both;
}

TEST_F(SyncLog, ALogOverTheCapKeepsItsLastBytesBeforeTheNewEntry) {
    for (const std::uintmax_t size : {SYNC_LOG_CAP_BYTES, SYNC_LOG_CAP_BYTES + 1}) {
        // Five bytes are left for "tail.", so the old log is exactly `size` bytes long.
        std::string old(size - 5, 'a');
        old += "tail.";
        write_file(log(), old);
        write_sync_debug_log(repository_files::RepositoryFiles(root_.path()), "fetch_context",
                             error_);
        const std::string text = read_file(log());
        // The entry starts where the old text stops, so its position equals the number of old
        // bytes that were kept.
        const std::size_t entry = text.find("\n--- ");
        if (size == SYNC_LOG_CAP_BYTES)
            EXPECT_EQ(entry, size) << "a log of exactly the cap stays whole";
        else
            EXPECT_EQ(entry, SYNC_LOG_KEEP_BYTES) << "a larger one is cut first";
        // The marker right before the entry proves that the end of the old log was kept and not
        // its beginning.
        EXPECT_EQ(text.substr(entry - 5, 5), "tail.");
    }
}

TEST_F(SyncLog, APlatformDirectoryThatIsAFileGivesNoPathAndNoError) {
    // With a plain file in the directory's place, logs/ cannot be created below it.
    write_file(paths::platform_dir(root_.path()), "not a directory");
    EXPECT_EQ(write_sync_debug_log(repository_files::RepositoryFiles(root_.path()), "fetch_context",
                                   error_),
              std::nullopt);
}

}  // namespace
}  // namespace tavrin::context_refresh
