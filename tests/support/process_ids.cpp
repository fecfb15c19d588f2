/*
 * Supplies process ids for tests: one whose process has already ended, and those of running
 * processes that carry a given environment variable. A test makes a tag, starts programs with it
 * in their environment, and can then find them and any descendants that inherited it by scanning
 * /proc.
 */
#include "support/process_ids.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tavrin::test {

pid_t ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Must be called while a test is running, since the current test info is null otherwise. The
// process id keeps the tags of concurrent test runs apart.
ProcessTag tag_of_this_test() {
    return {"TAVRIN_TEST_PROCESS_TAG",
            std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()};
}

std::vector<pid_t> processes_with(const ProcessTag& tag) {
    const std::string variable = tag.name + "=" + tag.value;
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, fault] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, which skips entries such as "self" and "meminfo".
        if (fault != std::errc() || end != name.data() + name.size()) continue;
        // Unreadable for another user's process, and empty once a process has ended.
        std::ifstream file(entry.path() / "environ", std::ios::binary);
        const std::string environment{std::istreambuf_iterator<char>(file), {}};
        std::string_view rest = environment;
        while (!rest.empty()) {
            const std::size_t nul = rest.find('\0');
            // Whole entries are compared, so a tag value of "12-A" does not match "12-AB".
            if (rest.substr(0, nul) == variable) {
                found.push_back(pid);
                break;
            }
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    return found;
}

}  // namespace tavrin::test
