/*
 * Runs a check in a forked child under limits on time, data memory and, if asked, file size, then
 * turns the way the child ended into a word for the parent. The child sets its limits before it
 * calls the check and reports through its exit status, so what the check changes in memory stays
 * out of the parent. A separate table builds awkward file system entries for checks to read.
 */
#include "support/guarded.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace tavrin::test {
namespace {

// The process's data mappings in bytes (VmData), which RLIMIT_DATA bounds; 0 when unknown.
std::size_t data_bytes() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word != "VmData:") continue;
        std::size_t kilobytes = 0;
        status >> kilobytes;
        return kilobytes * 1024;
    }
    return 0;
}

[[noreturn]] void run_child(const std::function<bool()>& check, const Guard& guard) {
    const std::size_t mapped = data_bytes();
    if (mapped > 0) {
        // The cap counts from what the fork already maps: with 100 MiB mapped and the default 256
        // MiB extra, the limit is 356 MiB.
        const rlimit limit{mapped + guard.extra_memory, mapped + guard.extra_memory};
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(3);
    }
    if (guard.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*guard.file_size_limit, *guard.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    }
    ::alarm(static_cast<unsigned>(guard.time.count()));
    // An exception leaves this false, so it ends as status 1, a failed check.
    bool passed = false;
    try {
        passed = check();
    } catch (...) {
    }
    ::_exit(passed ? 0 : 1);
}

}  // namespace

std::string run_guarded(const std::function<bool()>& check, const Guard& guard) {
    const pid_t child = ::fork();
    if (child == 0) run_child(check, guard);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "could not run";
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "passed" : "failed";
    // Tested before the general signal case, which would otherwise report the alarm as a plain
    // kill.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "timed out";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended oddly";
}

std::vector<HostileEntry> hostile_entries(const std::string& head) {
    namespace fs = std::filesystem;
    return {
        {"a FIFO",
         [](const fs::path& at) {
             if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
         }},
        {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
        {"a 1 GiB file",
         [head](const fs::path& at) {
             // The temporary stream closes with this statement, so `head` is written before the
             // resize extends the file.
             std::ofstream(at, std::ios::binary) << head;
             fs::resize_file(at, std::uintmax_t{1} << 30);
         },
         true},
    };
}

}  // namespace tavrin::test
