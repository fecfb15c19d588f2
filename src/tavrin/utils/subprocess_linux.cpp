/*
 * Runs other programs in three ways: waited for with their output captured, detached in a session
 * of their own, or in place of the calling process. A waited-for run prepares its pipes and the
 * child's arrays, forks, and learns over a status pipe whether the exec worked. One poll loop then
 * feeds input and collects output, and how that loop ended decides whether the process group is
 * left alone, killed at once or asked to stop first. The child is reaped last, since signals to
 * its group need its id to be still its own. A Stop can end a run from another thread, because its
 * eventfd sits in the same poll.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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

namespace tavrin::subprocess {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    unique_fd::UniqueFd read_end;
    unique_fd::UniqueFd write_end;
    bool open() {
        int fds[2];
        // Close-on-exec is set in the same step that makes the ends, so a fork and exec on another
        // thread cannot carry a copy away in between. A stray copy of a write end would keep its
        // reader from seeing end of file.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = unique_fd::UniqueFd(fds[0]);
        write_end = unique_fd::UniqueFd(fds[1]);
        return true;
    }
};

// Keyed by name, so an override replaces the inherited entry instead of standing beside it.
// Inherited A=1 and B=2 with `env` holding B without a value and C as 3 give A=1 and C=3.
std::vector<std::string> build_environment(const Options& options) {
    std::map<std::string, std::string> variables;
    if (!options.clear_env) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string text(*entry);
            auto eq = text.find('=');
            // Only the first '=' divides, so "X=a=b" is X with the value "a=b". An entry without
            // one is dropped.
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

// The signals we change for ourselves, which a program starts with back at their defaults.
constexpr std::array<int, 4> OWN_SIGNALS{SIGPIPE, SIGINT, SIGTERM, SIGCHLD};

// The program starts with OWN_SIGNALS at their defaults, and whatever else `flags` asks (its
// own session).
void init_spawn_attributes(posix_spawnattr_t& attributes, short flags) {
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (const int signal : OWN_SIGNALS) sigaddset(&default_signals, signal);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    // The signal set above has no effect unless this flag is set as well.
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

// The argument vector as exec wants it; the pointers live as long as `argv`.
std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // exec takes char* but does not write through it, which is why the const can be cast off here.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

// Codes come from every step of a start, not just the exec: EAGAIN from fork becomes failed, and
// ENOENT from chdir becomes not_found just as for a missing program.
SpawnError spawn_error(int code) {
    if (code == ENOENT || code == ENOTDIR) return SpawnError::not_found;
    if (code == EACCES || code == EPERM) return SpawnError::permission_denied;
    return SpawnError::failed;
}

// What the child does between the fork and the exec, everything it needs made beforehand: only
// calls that are safe in the child of a threaded process.
struct ChildSetup {
    // Both arrays end in a null pointer and only borrow their strings, which the caller keeps
    // alive. Building them in the child could hang it on an allocator lock that another thread
    // held at the fork.
    std::vector<char*> argv;
    std::vector<char*> envp;
    int input = -1;  // -1: /dev/null
    int output = -1;
    int errors = -1;
    const char* cwd = nullptr;
    int exec_status = -1;  // written the errno of a failed start; closed by a successful exec
    pid_t parent = -1;
};

// `fd` as the descriptor `target`, kept open across the exec.
bool place(int fd, int target) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. A copy that dup2 really makes starts without the flag.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Called straight after the failing call, while errno is still its own. It leaves by _exit, so
// exit handlers and unflushed stdio buffers copied from the parent are not run or written a second
// time.
[[noreturn]] void fail_start(int exec_status) {
    const int code = errno;
    // An int is far below PIPE_BUF, so it goes into the pipe in one piece.
    [[maybe_unused]] const ssize_t written = ::write(exec_status, &code, sizeof code);
    ::_exit(127);
}

// Runs in the forked child and does not return: it ends in the new program or in _exit. The
// program is looked up in this process's own PATH; `envp` is just what it receives.
[[noreturn]] void become_program(const ChildSetup& setup) {
    // A group of its own, so that a stop or the time limit ends whatever it starts too.
    if (::setpgid(0, 0) != 0) fail_start(setup.exec_status);
    // It dies with the thread that waits for it, even one killed outright; a parent gone before
    // the request took hold would never send the signal, so that is checked right after.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(setup.exec_status);
    // No code is written here, because the process that would read it is gone.
    if (::getppid() != setup.parent) ::_exit(127);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    // An exec resets handlers by itself but keeps ignored signals ignored, so this matters above
    // all for SIGPIPE, which `prepare_process_signals` ignores.
    for (const int signal : OWN_SIGNALS) ::sigaction(signal, &action, nullptr);
    // The spare descriptor closes at the exec, after `place` has copied it to 0. Should open
    // itself return 0, `place` clears the flag instead.
    const int input = setup.input >= 0 ? setup.input : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || !place(input, STDIN_FILENO) || !place(setup.output, STDOUT_FILENO) ||
        !place(setup.errors, STDERR_FILENO))
        fail_start(setup.exec_status);
    // Done before the exec, so a program given by a relative path is looked for from the new
    // directory.
    if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) fail_start(setup.exec_status);
    ::execvpe(setup.argv[0], setup.argv.data(), setup.envp.data());
    fail_start(setup.exec_status);
}

// Starts the program; its id, or the errno its start failed with.
Expected<pid_t, int> start(const ChildSetup& setup, Pipe& exec_status) {
    const pid_t pid = ::fork();
    if (pid < 0) return Unexpected(errno);
    if (pid == 0) become_program(setup);
    // This copy has to go before the read: while the parent holds a write end, the read could not
    // reach end of file and would wait for ever.
    exec_status.write_end.reset();
    int code = 0;
    ssize_t got = 0;
    do {
        got = ::read(exec_status.read_end.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    // End of file without a code counts as started, since a successful exec closes the child's
    // write end.
    if (got == 0) return pid;
    int status = 0;
    // The failed child is reaped here because the caller gets no id to wait for.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Anything but a whole code, such as a failed read, is reported as ECHILD, which `spawn_error`
    // turns into failed.
    return Unexpected(got == static_cast<ssize_t>(sizeof code) ? code : ECHILD);
}

// Only `closed` means that both output streams ran to their end. After any other value the program
// may still be running, and `run` has to end its group.
enum class PumpEnd { closed, timed_out, stopped, over_limit, poll_failed };

// Pumps standard input and both output pipes until they close, the deadline passes or a stop
// is requested.
PumpEnd pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input, Result& result,
             std::optional<Clock::time_point> deadline, const Stop* stop,
             std::size_t max_output_bytes) {
    std::size_t written = 0;
    // With nothing to send, closing at once gives the program its end of file straight away.
    if (input.empty()) in.write_end.reset();
    std::array<char, 65536> buffer{};
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    while (out.read_end || err.read_end) {
        // Built anew each round because ends close along the way. Four slots cover both outputs,
        // the input and the stop; `add` leaves out a descriptor of -1.
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
        };
        add(out.read_end.get(), POLLIN);
        add(err.read_end.get(), POLLIN);
        add(in.write_end.get(), POLLOUT);
        add(stop_fd, POLLIN);
        int wait_ms = -1;
        if (deadline) {
            // The cast drops fractions, so with 0.6 ms left the count is 0 and the run ends as
            // timed out.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return PumpEnd::timed_out;
            wait_ms = static_cast<int>(left.count());
        }
        int ready = ::poll(fds.data(), count, wait_ms);
        // Going round again works out the time left afresh, so repeated signals cannot stretch the
        // deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return PumpEnd::poll_failed;
        if (ready == 0) return PumpEnd::timed_out;
        // Slots are handled in the order they were added, so output that is ready in the same
        // round as a stop is still read, up to one buffer per stream.
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up or an error sets revents without being asked for; the read or write below
            // then meets it and closes the end.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == stop_fd) return PumpEnd::stopped;
            if (fds[i].fd == in.write_end.get()) {
                // The pipe does not block, so a write may take only part of the rest; `written`
                // marks where the next round goes on.
                ssize_t n =
                    ::write(in.write_end.get(), input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A full pipe or a signal just means another try. Other errors, such as EPIPE from
                // a program that has stopped reading, close the input while its output is still
                // collected.
                bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
                if ((n < 0 && !retry) || written >= input.size()) in.write_end.reset();
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                (fds[i].fd == out.read_end.get() ? result.out : result.err)
                    .append(buffer.data(), static_cast<std::size_t>(n));
                // The limit covers both streams together, and 0 means none. It is tested after the
                // append, so the result can pass it: with a limit of 100000, two full reads leave
                // 131072 bytes.
                if (max_output_bytes > 0 &&
                    result.out.size() + result.err.size() > max_output_bytes)
                    return PumpEnd::over_limit;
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

enum class Reaping { running, ended, lost };

// Asks without waiting. After `ended` the id is no longer a child of ours and must not be waited
// for again; `status` is filled only then.
Reaping reap_if_ended(pid_t pid, int& status) {
    while (true) {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return Reaping::ended;
        if (reaped == 0) return Reaping::running;
        if (errno != EINTR) return Reaping::lost;
    }
}

// Ends a stopped program's process group: SIGTERM, the grace for the program and all it
// started to go, then SIGKILL for whatever is left. Reaps the program as `reap` does.
bool end_group(pid_t pid, int& status) {
    ::kill(-pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + STOP_GRACE;
    Reaping leader = Reaping::running;
    while (Clock::now() < deadline) {
        // An unreaped leader still counts as a member of its group, so it has to be reaped before
        // the check below can find the group gone.
        if (leader == Reaping::running) leader = reap_if_ended(pid, status);
        // The group keeps its id while any member lives, its reaped leader's id with it.
        if (leader != Reaping::running && ::kill(-pid, 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);
    // A leader that outlasted the grace has just been sent SIGKILL, so this blocking wait is for
    // its death alone.
    if (leader == Reaping::running) return reap(pid, status);
    return leader == Reaping::ended;
}

}  // namespace

// `pump` polls the counter but does not read it, so after a request the descriptor stays readable
// and ends every run that polls it.
Stop::Stop() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stop::request() noexcept {
    // The flag is set first, so whoever the descriptor wakes already finds it true.
    requested_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
}

// An error means that the program could not be started or followed. A timeout, a stop or too much
// output still gives a Result, with its flag set and the output collected so far.
Expected<Result, SpawnError> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return Unexpected(SpawnError::failed);
    if (options.stop != nullptr && options.stop->requested()) return Result{.stopped = true};
    Pipe in, out, err, exec_status;
    if (options.input && !in.open()) return Unexpected(SpawnError::failed);
    if (!out.open() || !err.open() || !exec_status.open()) return Unexpected(SpawnError::failed);

    // `setup.envp` points into these strings, so the vector must stay unchanged until `start`
    // returns.
    std::vector<std::string> environment = build_environment(options);
    ChildSetup setup{.argv = argument_pointers(argv),
                     .input = options.input ? in.read_end.get() : -1,
                     .output = out.write_end.get(),
                     .errors = err.write_end.get(),
                     .cwd = options.cwd ? options.cwd->c_str() : nullptr,
                     .exec_status = exec_status.write_end.get(),
                     .parent = ::getpid()};
    for (auto& entry : environment) setup.envp.push_back(entry.data());
    setup.envp.push_back(nullptr);

    const Expected<pid_t, int> started = start(setup, exec_status);
    if (!started) return Unexpected(spawn_error(started.error()));
    const pid_t pid = *started;

    // The child has its own copies of these ends. Write ends kept here would hold both outputs
    // open after the program has gone, and a kept read end would hide from our writes that nobody
    // reads.
    in.read_end.reset();
    // Writes must not block while the child waits for us to drain its output.
    if (in.write_end) ::fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK);
    out.write_end.reset();
    err.write_end.reset();

    Result result;
    std::optional<Clock::time_point> deadline;
    // The clock starts once the exec has succeeded, so the start itself is not counted. Zero or
    // less means no limit.
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    const PumpEnd end = pump(in, out, err, options.input.value_or(""), result, deadline,
                             options.stop, options.max_output_bytes);
    int status = 0;
    bool reaped = false;
    if (end == PumpEnd::stopped) {
        reaped = end_group(pid, status);
    } else {
        // The group is signalled before the reaping, as the id could pass to another process
        // afterwards.
        if (end != PumpEnd::closed) ::kill(-pid, SIGKILL);
        reaped = reap(pid, status);
    }
    if (!reaped) return Unexpected(SpawnError::status_lost);
    // Looked at only after the reaping, so even this failure leaves no zombie behind.
    if (end == PumpEnd::poll_failed) return Unexpected(SpawnError::io_failed);
    result.timed_out = end == PumpEnd::timed_out;
    result.stopped = end == PumpEnd::stopped;
    result.over_limit = end == PumpEnd::over_limit;
    // At most one of the two applies: a program ended by SIGKILL sets term_signal to 9 and leaves
    // exit_code as it was.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

// Searches for bare names only; a name with a slash gives none. An empty PATH entry means the
// current directory, so "/a::/b" tries /a, then ".", then /b.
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
        // Directories can pass the X_OK test too, hence the check for a regular file. With `error`
        // given, an unreadable directory is passed over instead of throwing.
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        remaining.remove_prefix(colon + 1);
    }
}

Expected<pid_t, SpawnError> start_detached(const std::vector<std::string>& argv,
                                           const DetachedOptions& options) {
    if (argv.empty()) return Unexpected(SpawnError::failed);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child carries out the actions in the order they are added, so `output` is copied to 1
    // and 2 before the later closefrom closes the original.
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (options.output >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.output, stream);
        else
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
    }
    // Whatever else is open here, without close-on-exec, stays ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attributes;
    // In a session of its own the program has no controlling terminal, so a Ctrl-C typed at ours
    // does not reach it.
    init_spawn_attributes(attributes, POSIX_SPAWN_SETSID);

    std::vector<char*> args = argument_pointers(argv);
    pid_t pid = -1;
    // The error is the return value here, not errno.
    const int code = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) return Unexpected(spawn_error(code));
    // Unless something waits for it, the ended program stays a zombie for as long as this process
    // lives. The id is captured by value because this function returns long before the thread
    // does.
    std::thread([pid] {
        int status = 0;
        reap(pid, status);
    }).detach();
    return pid;
}

// Returns only on failure. On success the program takes over this process's id, its environment
// and the descriptors without close-on-exec.
SpawnError replace_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return SpawnError::failed;
    std::vector<char*> args = argument_pointers(argv);
    ::execvp(args[0], args.data());
    return spawn_error(errno);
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
    // With no default case above, the compiler can warn about an enumerator that has no words yet.
    return "could not be run";
}

// SIGCHLD may have been inherited as ignored; the kernel would then reap children by itself and
// `reap` would fail, giving status_lost. Dispositions belong to the whole process, not to the
// calling thread.
void prepare_process_signals() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
    // A write to a program that has closed its input now fails with EPIPE, which `pump` handles,
    // instead of killing this process.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tavrin::subprocess
