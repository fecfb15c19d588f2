#include "tavrin/utils/sidecar_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Forks a child that runs `body` and exits with its status; the child never returns into the
// test runner, whatever the body throws.
template <class Body>
pid_t in_child(Body body) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int status = 1;
    try {
        status = body();
    } catch (...) {
    }
    ::_exit(status);
}

// A child process that holds the lock of `path` until it is killed or `hold_for` passes.
// Returns once the child holds the lock.
pid_t hold_in_child(const fs::path& path, std::chrono::milliseconds hold_for) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = in_child([&] {
        ::close(ready[0]);
        return sidecar_lock::locked(path, [&](bool acquired) {
            char flag = acquired ? '1' : '0';
            (void)!::write(ready[1], &flag, 1);
            std::this_thread::sleep_for(hold_for);
            return 0;
        });
    });
    ::close(ready[1]);
    char flag = 0;
    (void)!::read(ready[0], &flag, 1);
    ::close(ready[0]);
    if (flag != '1') throw std::runtime_error("child did not get the lock");
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(SidecarLock, UncontendedHoldCreatesOnlyAnEmptySidecarAndPassesTheResultThrough) {
    test::TempDir dir;
    const fs::path data = dir / "state" / "deep" / "ledger.jsonl";
    int result = sidecar_lock::locked(data, [](bool acquired) {
        EXPECT_TRUE(acquired);
        return 42;
    });
    EXPECT_EQ(result, 42);
    const fs::path sidecar = dir / "state" / "deep" / "ledger.jsonl.lock";
    ASSERT_TRUE(fs::exists(sidecar));
    EXPECT_EQ(fs::file_size(sidecar), 0u);
    EXPECT_FALSE(fs::exists(data));
    // The sidecar stays and a second hold reuses it.
    EXPECT_TRUE(sidecar_lock::locked(data, [](bool acquired) { return acquired; }));
    EXPECT_TRUE(fs::exists(sidecar));
}

TEST(SidecarLock, SidecarNameKeepsTheExtensionAndRejectsARoot) {
    EXPECT_EQ(sidecar_lock::sidecar_path("/a/log.jsonl"), fs::path("/a/log.jsonl.lock"));
    EXPECT_EQ(sidecar_lock::sidecar_path("config"), fs::path("config.lock"));
    EXPECT_EQ(sidecar_lock::sidecar_path("/a/dir/"), fs::path("/a/dir.lock"));
    bool ran = false;
    EXPECT_THROW(sidecar_lock::locked("/", [&](bool) { ran = true; }), std::invalid_argument);
    EXPECT_FALSE(ran);
}

TEST(SidecarLock, ConcurrentProcessesLoseNoUpdate) {
    test::TempDir dir;
    const fs::path counter = dir / "counter";
    const fs::path log = dir / "log.jsonl";
    test::write_file(counter, "0");
    constexpr int processes = 6;
    constexpr int rounds = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(in_child([&] {
            for (int r = 0; r < rounds; ++r) {
                bool acquired = sidecar_lock::locked(counter, [&](bool held) {
                    // Read, pause to widen the window, replace: only the lock keeps this whole.
                    int value = std::stoi(test::read_file(counter));
                    std::this_thread::sleep_for(200us);
                    test::write_file(counter, std::to_string(value + 1));
                    std::ofstream(log, std::ios::app) << "{\"p\":" << p << "}\n";
                    return held;
                });
                if (!acquired) return 3;
            }
            return 0;
        }));
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(test::read_file(counter), std::to_string(processes * rounds));
    const std::string lines = test::read_file(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), processes * rounds);
}

TEST(SidecarLock, HeldElsewhereRunsTheBlockUnlockedAfterTheTimeout) {
    test::TempDir dir;
    const fs::path data = dir / "attention.jsonl";
    pid_t holder = hold_in_child(data, 30s);
    auto start = Clock::now();
    bool acquired = sidecar_lock::locked(
        data, [](bool held) { return held; }, 300ms);
    const double waited = seconds_since(start);
    EXPECT_FALSE(acquired);
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(waited, 1.5);

    // A timeout of zero makes one attempt and gives up, far short of the default wait.
    start = Clock::now();
    EXPECT_FALSE(sidecar_lock::locked(
        data, [](bool held) { return held; }, 0s));
    EXPECT_LT(seconds_since(start), 1.0);

    // A holder killed outright leaves its sidecar behind but blocks nobody.
    ::kill(holder, SIGKILL);
    reap(holder);
    EXPECT_TRUE(fs::exists(dir / "attention.jsonl.lock"));
    start = Clock::now();
    EXPECT_TRUE(sidecar_lock::locked(data, [](bool held) { return held; }));
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(SidecarLock, WaiterGetsTheLockSoonAfterTheHolderReleases) {
    test::TempDir dir;
    const fs::path data = dir / "log.jsonl";
    pid_t holder = hold_in_child(data, 300ms);
    auto start = Clock::now();
    EXPECT_TRUE(sidecar_lock::locked(data, [](bool held) { return held; }));
    EXPECT_LT(seconds_since(start), 1.5);
    reap(holder);
}

TEST(SidecarLock, UncreatableSidecarRunsTheBlockAtOnceWithoutTheLock) {
    test::TempDir dir;
    test::write_file(dir / "plain-file", "x");
    const fs::path data = dir / "plain-file" / "state" / "attention.jsonl";
    auto start = Clock::now();
    bool ran = false;
    sidecar_lock::locked(data, [&](bool acquired) {
        ran = true;
        EXPECT_FALSE(acquired);
    });
    EXPECT_TRUE(ran);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(test::read_file(dir / "plain-file"), "x");
}

TEST(SidecarLock, ASidecarThatIsALinkOrAFifoIsNeverFollowedNorWaitedOn) {
    test::TempDir dir;
    test::write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "linked.jsonl.lock");
    fs::create_symlink(dir / "absent", dir / "dangling.jsonl.lock");
    ASSERT_EQ(::mkfifo((dir / "fifo.jsonl.lock").c_str(), 0600), 0);
    for (const char* name : {"linked.jsonl", "dangling.jsonl", "fifo.jsonl"}) {
        const auto start = Clock::now();
        bool ran = false;
        sidecar_lock::locked(dir / name, [&](bool acquired) {
            ran = true;
            EXPECT_FALSE(acquired) << name;
        });
        EXPECT_TRUE(ran) << name;
        EXPECT_LT(seconds_since(start), 0.5) << name;
    }
    EXPECT_EQ(test::read_file(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(SidecarLock, ThrowingBlockReleasesTheLock) {
    test::TempDir dir;
    const fs::path data = dir / "hooks.json";
    EXPECT_THROW(sidecar_lock::locked(data, [](bool) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_TRUE(sidecar_lock::locked(
        data, [](bool held) { return held; }, 0s));
}

TEST(SidecarLock, NestedHoldOnTheSamePathWaitsOutItsTimeoutUnlocked) {
    test::TempDir dir;
    const fs::path data = dir / "log.jsonl";
    sidecar_lock::locked(data, [&](bool outer) {
        EXPECT_TRUE(outer);
        auto start = Clock::now();
        EXPECT_FALSE(sidecar_lock::locked(
            data, [](bool inner) { return inner; }, 150ms));
        EXPECT_GE(seconds_since(start), 0.15);
    });
}

TEST(SidecarLock, ChildProcessesDoNotInheritTheSidecar) {
    test::TempDir dir;
    const fs::path data = dir / "log.jsonl";
    sidecar_lock::locked(data, [&](bool acquired) {
        ASSERT_TRUE(acquired);
        auto listing = subprocess::run({"ls", "-l", "/proc/self/fd/"});
        ASSERT_TRUE(listing && listing->ok());
        EXPECT_EQ(listing->out.find("log.jsonl.lock"), std::string::npos) << listing->out;
    });
}

}  // namespace
}  // namespace tavrin
