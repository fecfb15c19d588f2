#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "tavrin/utils/subprocess.hpp"

extern char** environ;

#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    unique_fd::UniqueFd read_end;
    unique_fd::UniqueFd write_end;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = unique_fd::UniqueFd(fds[0]);
        write_end = unique_fd::UniqueFd(fds[1]);
        return true;
    }
};

std::vector<std::string> build_environment(const Options& options) {
    std::map<std::string, std::string> variables;
    if (!options.clear_env) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string text(*entry);
            auto eq = text.find('=');
            if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> result;
    result.reserve(variables.size());
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// The program starts with the signals we change for ourselves back at their defaults, and
// whatever else `flags` asks (its own process group, its own session).
void init_spawn_attributes(posix_spawnattr_t& attributes, short flags) {
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGINT);
    sigaddset(&default_signals, SIGTERM);
    sigaddset(&default_signals, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

// The argument vector as exec wants it; the pointers live as long as `argv`.
std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

SpawnError spawn_error(int code) {
    if (code == ENOENT || code == ENOTDIR) return SpawnError::not_found;
    if (code == EACCES || code == EPERM) return SpawnError::permission_denied;
    return SpawnError::failed;
}

enum class PumpEnd { closed, timed_out, poll_failed };

// Pumps standard input and both output pipes until they close or the deadline passes.
PumpEnd pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input, Result& result,
             std::optional<Clock::time_point> deadline) {
    std::size_t written = 0;
    if (input.empty()) in.write_end.reset();
    std::array<char, 65536> buffer{};
    while (out.read_end || err.read_end) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
        };
        add(out.read_end.get(), POLLIN);
        add(err.read_end.get(), POLLIN);
        add(in.write_end.get(), POLLOUT);
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return PumpEnd::timed_out;
            wait_ms = static_cast<int>(left.count());
        }
        int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return PumpEnd::poll_failed;
        if (ready == 0) return PumpEnd::timed_out;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write_end.get()) {
                ssize_t n =
                    ::write(in.write_end.get(), input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
                if ((n < 0 && !retry) || written >= input.size()) in.write_end.reset();
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                (fds[i].fd == out.read_end.get() ? result.out : result.err)
                    .append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (fds[i].fd == out.read_end.get() ? out.read_end : err.read_end).reset();
            }
        }
    }
    return PumpEnd::closed;
}

// Waits for the child; false when its status cannot be had (it was reaped elsewhere).
bool reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

Expected<Result, SpawnError> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return Unexpected(SpawnError::failed);
    Pipe in, out, err;
    if (options.input && !in.open()) return Unexpected(SpawnError::failed);
    if (!out.open() || !err.open()) return Unexpected(SpawnError::failed);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, in.read_end.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attributes;
    init_spawn_attributes(attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args = argument_pointers(argv);
    std::vector<std::string> environment = build_environment(options);
    std::vector<char*> env_pointers;
    for (auto& entry : environment) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);

    pid_t pid = -1;
    int code = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) return Unexpected(spawn_error(code));

    in.read_end.reset();
    // Writes must not block while the child waits for us to drain its output.
    if (in.write_end) ::fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK);
    out.write_end.reset();
    err.write_end.reset();

    Result result;
    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    const PumpEnd end = pump(in, out, err, options.input.value_or(""), result, deadline);
    if (end != PumpEnd::closed) ::kill(-pid, SIGKILL);
    int status = 0;
    if (!reap(pid, status)) return Unexpected(SpawnError::status_lost);
    if (end == PumpEnd::poll_failed) return Unexpected(SpawnError::io_failed);
    result.timed_out = end == PumpEnd::timed_out;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
    const char* search_path = std::getenv("PATH");
    if (name.empty() || name.find('/') != std::string_view::npos || search_path == nullptr)
        return std::nullopt;
    std::string_view remaining = search_path;
    while (true) {
        const std::size_t colon = remaining.find(':');
        const std::string_view directory = remaining.substr(0, colon);
        const std::filesystem::path candidate =
            std::filesystem::path(directory.empty() ? "." : directory) / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        remaining.remove_prefix(colon + 1);
    }
}

Expected<pid_t, SpawnError> start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return Unexpected(SpawnError::failed);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    init_spawn_attributes(attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> args = argument_pointers(argv);
    pid_t pid = -1;
    const int code = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) return Unexpected(spawn_error(code));
    std::thread([pid] {
        int status = 0;
        reap(pid, status);
    }).detach();
    return pid;
}

std::string_view describe(SpawnError error) {
    switch (error) {
        case SpawnError::not_found:
            return "was not found";
        case SpawnError::permission_denied:
            return "may not be executed";
        case SpawnError::failed:
            return "could not be started";
        case SpawnError::status_lost:
            return "ended without an exit status that could be collected";
        case SpawnError::io_failed:
            return "could not be followed and was killed";
    }
    return "could not be run";
}

void prepare_process_signals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tavrin::subprocess
