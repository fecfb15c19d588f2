/*
 * Checks the wrappers that let optional work fail without stopping the program: run swallows an
 * error and logs it, and guarded turns it into a fallback value. Interrupts and exit requests have
 * to pass through both. Most tests redirect the process's real standard output and error to files,
 * run a failing block, and compare the complete text. The verbose setting is shared by the whole
 * process and decides whether details are logged, so the fixture resets it after each of its
 * tests.
 */
#include "tavrin/utils/best_effort.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/temp.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// An error class of the test's own, so the message must be obtained through its standard base.
struct UnsafeSlugError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Captures everything written to standard output and standard error while it lives.
class CapturedOutput {
  public:
    // Relies on dir_ being declared before the two descriptors, since the capture files are
    // created inside it.
    CapturedOutput()
        : out_(capture(STDOUT_FILENO, dir_ / "out")), err_(capture(STDERR_FILENO, dir_ / "err")) {}
    ~CapturedOutput() { finish(); }
    // Reading either stream ends the capture of both, so it belongs after the last action whose
    // output matters; later output goes to the real streams.
    std::string out() { return finish(), test::read_file(dir_ / "out"); }
    std::string err() { return finish(), test::read_file(dir_ / "err"); }

  private:
    static int capture(int fd, const fs::path& file) {
        // Text still buffered from before the capture would otherwise end up in the capture file.
        std::fflush(nullptr);
        int saved = ::dup(fd);
        std::FILE* sink = std::fopen(file.c_str(), "w");
        ::dup2(::fileno(sink), fd);
        // The redirected descriptor keeps the file open by itself, so the stream is no longer
        // needed.
        std::fclose(sink);
        return saved;
    }
    void finish() {
        // Both readers and the destructor come through here. A second pass would restore from
        // descriptors that are already closed and may have been reused.
        if (done_) return;
        done_ = true;
        // Buffered text must be written out while the descriptors still lead to the capture files,
        // or it would be missing from them.
        std::fflush(nullptr);
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::close(out_);
        ::close(err_);
    }

    test::TempDir dir_;
    int out_;
    int err_;
    bool done_ = false;
};

class BestEffort : public ::testing::Test {
  protected:
    // Without this, a test that turns verbose on would change the output of those after it.
    void TearDown() override { log::set_verbose(false); }
};

// The template keeps the exact class of the error; a parameter of a base type would slice it, and
// throw uses the static type.
template <class Error>
std::function<void()> raising(Error error) {
    return [error] { throw error; };
}

// The warning says what happened, in the error's own words, and never names its class.
TEST_F(BestEffort, FailureIsSwallowedWithOneWarningSayingWhatHappened) {
    struct Case {
        std::function<void()> block;
        std::string line;
    };
    // The words come from what(), so the system error reads "open: Permission denied" with the
    // reason added by the standard library. An empty message would leave empty brackets, so fixed
    // words replace it.
    const Case cases[] = {
        {raising(UnsafeSlugError("bad slug")), "hooks did not complete (bad slug)\n"},
        {raising(std::runtime_error("boom")), "hooks did not complete (boom)\n"},
        {raising(std::runtime_error("")), "hooks did not complete (an unexpected error)\n"},
        {raising(std::out_of_range("index")), "hooks did not complete (index)\n"},
        {raising(std::system_error(EACCES, std::generic_category(), "open")),
         "hooks did not complete (open: Permission denied)\n"},
        {raising(repository_files::LeftAlone("/repo/.tavrin/x")),
         "hooks did not complete (/repo/.tavrin/x: left alone)\n"},
        {raising(errors::CommandError("refused")), "hooks did not complete (refused)\n"},
        {[] { std::throw_with_nested(std::invalid_argument("outer")); },
         "hooks did not complete (outer)\n"},
    };
    for (const auto& c : cases) {
        CapturedOutput captured;
        best_effort::run("hooks", c.block);  // the error does not escape
        // Reading the text ends the capture first, so a failed comparison is reported on the real
        // output.
        EXPECT_EQ(captured.err(), c.line);
        EXPECT_EQ(captured.out(), "");
    }
}

TEST_F(BestEffort, FileSystemErrorsAreNamedAfterTheirErrorNumber) {
    try {
        (void)fs::file_size("/nonexistent/tavrin/file");
        FAIL();
    } catch (const fs::filesystem_error& error) {
        // The name follows from the error number for a missing file, not from the C++ class, which
        // is the same for every file system failure.
        EXPECT_EQ(best_effort::error_type_name(error), "FileNotFoundError");
    }
}

TEST_F(BestEffort, CompletedBlockLogsNothingEvenWhenVerbose) {
    log::set_verbose(true);
    CapturedOutput captured;
    bool ran = false;
    best_effort::run("hooks", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(captured.err(), "");
    EXPECT_EQ(captured.out(), "");
}

TEST_F(BestEffort, QuietSpanLogsOnlyTheDebugRecord) {
    {
        CapturedOutput captured;
        // Not audible drops the warning, and without verbose the debug record is dropped too, so
        // the failure leaves no trace in the output.
        best_effort::run("probe", raising(std::runtime_error("empty")), {.audible = false});
        EXPECT_EQ(captured.err(), "");
    }
    log::set_verbose(true);
    CapturedOutput captured;
    best_effort::run("probe", raising(std::runtime_error("empty")), {.audible = false});
    // Verbose brings back the debug record but not the "did not complete" line.
    EXPECT_EQ(captured.err(), "probe failed\nRuntimeError: empty\n");
    EXPECT_EQ(captured.out(), "");
}

TEST_F(BestEffort, VerboseAudibleSpanLogsTheWarningBeforeTheDetails) {
    log::set_verbose(true);
    CapturedOutput captured;
    // The thrown object has a class made up by the library that derives from invalid_argument, and
    // the details report it as ValueError. Its nested pointer is empty, so no "caused by" line
    // follows.
    best_effort::run("hook rows of .claude/settings.json",
                     [] { std::throw_with_nested(std::invalid_argument("outer")); });
    // throw_with_nested wraps the exception being handled; there is none here.
    EXPECT_EQ(captured.err(),
              "hook rows of .claude/settings.json did not complete (outer)\n"
              "hook rows of .claude/settings.json failed\nValueError: outer\n");
}

TEST_F(BestEffort, DetailsFollowNestedErrors) {
    try {
        try {
            throw std::system_error(ENOENT, std::generic_category(), "read config");
        } catch (...) {
            // Thrown while the system error is being handled, so that error is stored inside the
            // new one. The details list the outer error first and indent its cause by two spaces.
            std::throw_with_nested(std::runtime_error("load failed"));
        }
    } catch (const std::exception& error) {
        EXPECT_EQ(best_effort::error_details(error),
                  "RuntimeError: load failed\n"
                  "  caused by FileNotFoundError: read config: No such file or directory");
    }
}

TEST_F(BestEffort, InterruptsAndExitRequestsPassThroughUnlogged) {
    log::set_verbose(true);
    CapturedOutput captured;
    // Verbose is on so that even a debug record would be noticed.
    EXPECT_THROW(best_effort::run("hooks", [] { throw errors::Interrupted(); }),
                 errors::Interrupted);
    try {
        best_effort::run("hooks", [] { throw errors::Exit(3); });
        ADD_FAILURE() << "the exit request was swallowed";
    } catch (const errors::Exit& exit) {
        // The code must survive the passage, since the caller may end the process with it.
        EXPECT_EQ(exit.code(), 3);
    }
    EXPECT_EQ(captured.err(), "");
}

TEST(Guarded, FallsBackOnlyOnTheErrorsItIsAskedToCatch) {
    auto fallback = [](const std::exception& error) {
        return std::string("fell back: ") + error.what();
    };
    EXPECT_EQ(best_effort::guarded([] { return std::string("answer"); }, fallback), "answer");
    // Without a template argument the guard also catches a logic error; the last check below shows
    // that naming runtime_error narrows this.
    EXPECT_EQ(
        best_effort::guarded([]() -> std::string { throw std::logic_error("bad"); }, fallback),
        "fell back: bad");
    // An interrupt is a runtime error by its class, and still passes a guard that catches those.
    EXPECT_THROW(best_effort::guarded<std::runtime_error>(
                     []() -> std::string { throw errors::Interrupted(); }, fallback),
                 errors::Interrupted);
    EXPECT_THROW(best_effort::guarded([]() -> std::string { throw errors::Exit(2); }, fallback),
                 errors::Exit);
    // A logic error is not a runtime error, so it leaves the guard and the fallback is not used.
    EXPECT_THROW(best_effort::guarded<std::runtime_error>(
                     []() -> std::string { throw std::logic_error("not mine"); }, fallback),
                 std::logic_error);
}

TEST_F(BestEffort, InnerSpanReportsOnceAndTheOuterBlockGoesOn) {
    CapturedOutput captured;
    bool outer_went_on = false;
    bool second_step_ran = false;
    // The inner failure is reported and ends there, so the outer block completes and adds no line
    // of its own.
    best_effort::run("outer", [&] {
        best_effort::run("inner", raising(std::runtime_error("x")));
        outer_went_on = true;
    });
    // An error thrown directly in a block abandons the rest of that block; steps that should
    // survive each other need a run of their own.
    best_effort::run("two steps", [&] {
        throw std::runtime_error("first");
        second_step_ran = true;
    });
    EXPECT_TRUE(outer_went_on);
    EXPECT_FALSE(second_step_ran);
    EXPECT_EQ(captured.err(),
              "inner did not complete (x)\n"
              "two steps did not complete (first)\n");
}

}  // namespace
}  // namespace tavrin
