#pragma once
// Runs a check that, when the code under test is at fault, would hang or grow memory without
// bound: in a child process with an alarm and a cap on new memory, so a fault fails the test
// instead of stalling the suite or exhausting the machine.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

struct Guard {
    std::chrono::seconds time{20};
    std::size_t extra_memory = std::size_t{256} << 20;  // beyond what the process already maps
    // The largest file the check may write (RLIMIT_FSIZE), as a full disk stops a write part-way:
    // a write past it fails with EFBIG instead of raising SIGXFSZ. None leaves files unbounded.
    std::optional<std::size_t> file_size_limit;
};

// "passed", "failed", or how the child ended ("timed out", "killed by signal 6"...).
std::string run_guarded(const std::function<bool()>& check, const Guard& guard = {});

// What a cloned repository or an agent's store can put where a reader expects a small file.
struct HostileEntry {
    std::string kind;
    std::function<void(const std::filesystem::path& at)> make;
    bool is_regular_file = false;
};

// A FIFO without a writer, a link to /dev/zero, a directory, and a 1 GiB file (sparse, so no
// disk is written) that begins with `head`.
std::vector<HostileEntry> hostile_entries(const std::string& head = "");

}  // namespace tavrin::test
