#include "tavrin/utils/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/process_ids.hpp"
#include "support/temp.hpp"
#include "support/within.hpp"

namespace tavrin::subprocess {
namespace {

namespace fs = std::filesystem;

TEST(Subprocess, CollectsBothStreamsAndTheExitCode) {
    auto result = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->out, "out\n");
    EXPECT_EQ(result->err, "err\n");
    EXPECT_FALSE(result->ok());
}

TEST(Subprocess, FeedsStandardInputAndTakesLargeOutput) {
    std::string input(1 << 20, 'x');
    auto result = run({"cat"}, {.input = input});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(result->out.size(), input.size());
}

// A program that never stops printing is ended at the bound, both streams counted.
TEST(Subprocess, OutputPastTheBoundEndsTheProgram) {
    auto result = run({"sh", "-c", "echo err >&2; exec yes"}, {.max_output_bytes = 1 << 20});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->over_limit);
    EXPECT_FALSE(result->ok());
    EXPECT_LE(result->out.size() + result->err.size(), (1u << 20) + 65536u);

    auto within = run({"sh", "-c", "echo out; echo err >&2"}, {.max_output_bytes = 8});
    ASSERT_TRUE(within);
    EXPECT_TRUE(within->ok());
    EXPECT_FALSE(within->over_limit);
}

TEST(Subprocess, StandardInputIsEmptyWhenNoneIsGiven) {
    auto result = run({"cat"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "");
}

TEST(Subprocess, ArgumentsAreNeverInterpretedByAShell) {
    auto result = run({"printf", "%s", "$(echo hi); rm -rf /"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "$(echo hi); rm -rf /");
}

TEST(Subprocess, TimeoutKillsTheWholeProcessGroup) {
    auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the output pipe open; killing only the child would hang here.
    auto result =
        run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Subprocess, EnvironmentOverridesAndWorkingDirectory) {
    auto result = run({"sh", "-c", "echo \"$TAVRIN_PROBE\"; pwd"},
                      {.cwd = "/", .env = {{"TAVRIN_PROBE", "set"}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "set\n/\n");
}

TEST(Subprocess, MissingProgramIsReportedAsNotFound) {
    auto result = run({"tavrin-no-such-program"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SpawnError::not_found);
}

// Sets a signal's disposition for the lifetime of the object.
class ScopedDisposition {
  public:
    ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = handler;
        ::sigaction(signal_, &action, &previous_);
    }
    ~ScopedDisposition() { ::sigaction(signal_, &previous_, nullptr); }
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;

  private:
    int signal_;
    struct sigaction previous_ {};
};

TEST(Subprocess, AChildReapedBehindOurBackIsAFailureNotASuccess) {
    // An ignored SIGCHLD (inherited through exec) makes the kernel reap children at once.
    ScopedDisposition ignored(SIGCHLD, SIG_IGN);
    auto result = run({"sh", "-c", "exit 3"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SpawnError::status_lost);

    prepare_process_signals();
    result = run({"sh", "-c", "exit 3"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 3);
}

TEST(Subprocess, ADetachedProgramRunsOnInItsOwnSessionWithItsArgumentsAsGiven) {
    test::TempDir dir;
    const auto seen = dir / "seen";
    auto started = start_detached(
        {"sh", "-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 60",
         seen.string(), "https://example.test/a b", "$(echo hi)"});
    ASSERT_TRUE(started);
    // It returned while the program still runs, as the leader of a session of its own.
    EXPECT_EQ(::getsid(*started), *started);
    for (int tries = 0; tries < 1000 && !std::filesystem::exists(seen); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_file(seen), "https://example.test/a b|$(echo hi)|");
    ::kill(*started, SIGKILL);

    auto missing = start_detached({"tavrin-no-such-program", "https://example.test"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SpawnError::not_found);
}

// Started from a hook whose output a harness reads through a pipe: the program's output goes
// where it is told, it starts in the folder it is given, and it keeps none of our descriptors,
// so the pipe ends when we close our end, while the program still runs.
TEST(Subprocess, ADetachedProgramWritesWhereItIsToldAndHoldsNoOtherDescriptorOfOurs) {
    test::TempDir dir;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);  // inherited, as a harness's pipe is
    const fs::path said = dir / "said";
    const int output = ::open(said.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    auto started = start_detached({"sh", "-c", "pwd; echo err >&2; exec sleep 60"},
                                  {.cwd = dir.path(), .output = output});
    ::close(output);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(started);
    pollfd reader{.fd = pipe_ends[0], .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&reader, 1, 10000), 1) << "the program keeps our end of the pipe open";
    char byte = 0;
    EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 0);
    ::close(pipe_ends[0]);
    EXPECT_TRUE(test::within(std::chrono::seconds(10), [&] {
        return test::read_file(said) == fs::canonical(dir.path()).string() + "\nerr\n";
    })) << test::read_file(said);
    ::kill(*started, SIGKILL);
}

TEST(Subprocess, AChildThatClosesItsInputEarlyDoesNotEndUs) {
    std::string input(4 << 20, 'x');
    auto result = run({"sh", "-c", "exec 0<&-; echo done"}, {.input = input});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "done\n");
    EXPECT_TRUE(result->ok());
}

// Runs `script` (given the folder `dir` as $0) with the tag, and asks it to stop once it has
// made the file "ready" there.
Expected<Result, SpawnError> run_and_stop(const std::string& script, const test::TempDir& dir,
                                          const test::ProcessTag& tag) {
    Stop stop;
    std::thread stopper([&] {
        test::within(std::chrono::seconds(10),
                     [&] { return std::filesystem::exists(dir / "ready"); });
        stop.request();
    });
    auto result = run({"sh", "-c", script, dir.path().string()},
                      {.env = {{tag.name, tag.value}}, .stop = &stop});
    stopper.join();
    return result;
}

TEST(Subprocess, AStopEndsTheWholeProcessGroupOnSigterm) {
    test::TempDir dir;
    const test::ProcessTag tag = test::tag_of_this_test();
    // The program's own child takes SIGTERM as its cue to leave a mark and go.
    auto result = run_and_stop(
        "sh -c 'trap \"echo bye > $0/left; exit 0\" TERM; touch $0/ready;"
        " while :; do sleep 0.05; done' \"$0\" & wait",
        dir, tag);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->stopped);
    EXPECT_FALSE(result->ok());
    EXPECT_EQ(result->term_signal, SIGTERM);
    EXPECT_TRUE(std::filesystem::exists(dir / "left")) << "SIGTERM reached the whole group";
    EXPECT_TRUE(
        test::within(std::chrono::seconds(1), [&] { return test::processes_with(tag).empty(); }));

    // A stop requested before the run starts nothing.
    Stop stopped;
    stopped.request();
    result = run({"sh", "-c", "touch \"$0/started\"", dir.path().string()}, {.stop = &stopped});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->stopped);
    EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST(Subprocess, AProgramThatIgnoresTheStopIsKilledAfterTheGrace) {
    test::TempDir dir;
    const test::ProcessTag tag = test::tag_of_this_test();
    const auto start = std::chrono::steady_clock::now();
    auto result =
        run_and_stop("trap '' TERM; touch \"$0/ready\"; while :; do sleep 0.05; done", dir, tag);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->stopped);
    EXPECT_EQ(result->term_signal, SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, STOP_GRACE);
    EXPECT_TRUE(
        test::within(std::chrono::seconds(1), [&] { return test::processes_with(tag).empty(); }));
}

TEST(Subprocess, AProgramThatDiesWithItsParentRunsAsAnyOther) {
    // While we live it runs to its own end, our child.
    auto result = run({"sh", "-c", "echo $PPID; exit 4"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, std::to_string(::getpid()) + "\n");
    EXPECT_EQ(result->exit_code, 4);

    // A parent killed outright takes it along.
    const test::ProcessTag tag = test::tag_of_this_test();
    const pid_t parent = ::fork();
    if (parent == 0) {
        run({"sleep", "60"}, {.env = {{tag.name, tag.value}}});
        ::_exit(0);
    }
    EXPECT_TRUE(
        test::within(std::chrono::seconds(10), [&] { return !test::processes_with(tag).empty(); }));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(
        test::within(std::chrono::seconds(1), [&] { return test::processes_with(tag).empty(); }));
}

}  // namespace
}  // namespace tavrin::subprocess
