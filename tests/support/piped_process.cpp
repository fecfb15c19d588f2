/*
 * Starts a program with one pipe to its standard input and one from its standard output, then lets
 * the caller exchange text with it under time limits. Output is read in chunks into a pending
 * buffer, from which lines are cut one at a time. The exit status is stored once the process is
 * reaped, and that stored value decides whether later calls may still wait for or signal the
 * process id.
 */
#include "support/piped_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Merges by name, so an entry in `env` replaces the inherited one instead of standing beside it,
// and an entry without a value removes the variable.
std::vector<std::string> environment_with(const Env& env) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        if (eq != std::string_view::npos)
            variables[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    for (const auto& [name, value] : env) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    return entries;
}

// The result points into `texts`, which must outlive it and stay unmodified; the closing null is
// the end mark that posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Follows the shell's convention: a process ended by SIGKILL (9) gives 137, one that returned 2
// gives 2.
int exit_status(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const Env& env) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipes for " + argv.at(0));
    // These two ends belong to the child and close here when the constructor returns. If the
    // parent kept the output's write end, reading would not reach end of file after the child
    // exits.
    unique_fd::UniqueFd child_input(to_child[0]);
    unique_fd::UniqueFd child_output(from_child[1]);
    input_ = unique_fd::UniqueFd(to_child[1]);
    output_ = unique_fd::UniqueFd(from_child[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates lose the close-on-exec flag, so the child keeps its standard streams while
    // the original pipe descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, child_input.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = environment_with(env);
    // The program path is used as given, with no PATH search, and a failure comes back as the
    // return value, not through errno.
    const int code = ::posix_spawn(&pid_, args.at(0).c_str(), &actions, nullptr,
                                   pointers(args).data(), pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) throw std::runtime_error("could not start " + argv.at(0));
}

PipedProcess::~PipedProcess() {
    // A stored status means the process was already reaped, so there is nothing left to wait for.
    if (status_) return;
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void PipedProcess::write(std::string_view text) {
    while (!text.empty()) {
        // A pipe may take only part of the text, so the loop goes on with the rest.
        const ssize_t written = ::write(input_.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::runtime_error("the process no longer reads its input");
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PipedProcess::close_input() { input_.reset(); }

std::optional<std::string> PipedProcess::read_line(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (true) {
        // Buffered text is searched before the deadline is checked, so a line already received is
        // returned even with a limit of zero. After a read of "a\nb\n", this call returns "a" and
        // the next returns "b" without polling.
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!output_ || left.count() <= 0) return std::nullopt;
        pollfd ready{output_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Closing the descriptor marks the output as ended: the next pass returns none, and an
            // unfinished last line stays in the buffer.
            output_.reset();
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<int> PipedProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!status_) {
        int status = 0;
        // WNOHANG gives 0 while the process still runs, which leads to the deadline check and a
        // short sleep. The status is asked for at least once, even with a limit of zero.
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            status_ = exit_status(status);
        } else if (reaped < 0 && errno != EINTR) {
            throw std::runtime_error("lost the status of process " + std::to_string(pid_));
        } else if (Clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

void PipedProcess::kill() const {
    // After reaping, the system may give the same id to another process, so no signal is sent
    // then.
    if (!status_) ::kill(pid_, SIGKILL);
}

}  // namespace tavrin::test
