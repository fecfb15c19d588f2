#pragma once
// Runs a program from an argument vector (never through a shell) in its own process group,
// feeding standard input, collecting both output streams, and killing the whole group when the
// time limit passes or ending it when another thread asks it to stop. The program dies with the
// thread that runs it, so a caller killed outright leaves none behind. `prepare_process_signals`
// runs once at start-up, before any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::subprocess {

// How long a stopped program and the processes it started have between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds STOP_GRACE{500};

// A request, from any thread, that the program a `run` runs ends: its process group gets
// SIGTERM, and SIGKILL for whatever of it is left after STOP_GRACE. Once requested it stays
// requested: a run handed it afterwards starts nothing.
class Stop {
  public:
    Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    void request() noexcept;
    bool requested() const noexcept { return requested_.load(); }
    // Readable once requested, for a wait on it beside other descriptors.
    int fd() const { return event_.get(); }

  private:
    unique_fd::UniqueFd event_;
    std::atomic<bool> requested_{false};
};

struct Options {
    std::optional<std::filesystem::path> cwd;
    // Variables to set (a value) or remove (none) on top of the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Replace the environment entirely with `env`'s set values.
    bool clear_env = false;
    // Standard input; none means /dev/null.
    std::optional<std::string> input;
    // Zero means no limit.
    std::chrono::milliseconds timeout{0};
    // Ends the program early when requested; none means it runs to its end or its time limit.
    const Stop* stop = nullptr;
    // The most bytes of standard output and error kept together; past it the group is killed.
    // Zero means no limit.
    std::size_t max_output_bytes = 0;
};

struct Result {
    int exit_code = -1;       // valid when the program exited
    int term_signal = 0;      // non-zero when a signal ended it
    bool timed_out = false;   // the time limit passed and the group was killed
    bool stopped = false;     // a stop ended the group, or kept the program from starting
    bool over_limit = false;  // it printed more than max_output_bytes and the group was killed
    std::string out;
    std::string err;
    bool ok() const {
        return !timed_out && !stopped && !over_limit && term_signal == 0 && exit_code == 0;
    }
};

// Why a program did not run to an end that `Result` can describe.
enum class SpawnError {
    not_found,          // no such program
    permission_denied,  // the program may not be executed
    failed,             // it could not be started for another reason
    status_lost,        // it ran, but its exit status could not be collected
    io_failed,          // waiting on its pipes failed; its process group was killed
};

Expected<Result, SpawnError> run(const std::vector<std::string>& argv, const Options& options = {});

// The program a search along PATH finds for `name`, as execvp would: the first directory of
// PATH (an empty entry meaning the working directory) holding an executable regular file of
// that name; none when there is none, PATH is unset, or `name` is empty or holds a "/".
std::optional<std::filesystem::path> find_executable(std::string_view name);

struct DetachedOptions {
    std::optional<std::filesystem::path> cwd;
    // Where standard output and standard error go (an open descriptor, dup'ed for the program);
    // -1 means /dev/null.
    int output = -1;
};

// Starts a program from an argument vector and leaves it running on its own: a session of its
// own (Ctrl-C at the terminal does not reach it), standard input on /dev/null, its output where
// `options` says, no other descriptor of ours (a pipe someone reads ours from never waits for
// it), reaped in the background when it ends. Returns its process id, or why it could not be
// started.
Expected<pid_t, SpawnError> start_detached(const std::vector<std::string>& argv,
                                           const DetachedOptions& options = {});

// Runs a program from an argument vector in place of this process, found along PATH, with this
// process's environment, working folder, descriptors and process group, so that whoever waits
// for this process waits for the program and nothing waits in between. Returns only when the
// program could not be started, with why.
SpawnError replace_process(const std::vector<std::string>& argv);

// How the failure reads after "Command '<argv>' " in a message.
std::string_view describe(SpawnError error);

// Sets the two signal dispositions that running programs relies on, once for the whole
// process: SIGCHLD back to its default (inherited as ignored, which survives exec, it lets the
// kernel reap our children before their status is read), and SIGPIPE ignored (a child that
// closes its standard input early makes our write fail instead of ending the process).
void prepare_process_signals();

}  // namespace tavrin::subprocess
