/*
 * Builds a command line with the binary's path first, runs it as a subprocess and turns the
 * outcome into a CliResult. A failed start or a timeout is thrown, so a returned result comes from
 * a process that ended. The concurrent form runs the same function from several threads.
 */
#include "support/cli_runner.hpp"

#include <future>
#include <latch>
#include <stdexcept>

#include "tavrin/utils/subprocess.hpp"

namespace tavrin::test {

std::filesystem::path tavrin_binary() { return TAVRIN_BINARY; }

CliResult run_tavrin(const std::vector<std::string>& args, const CliOptions& options) {
    std::vector<std::string> argv{tavrin_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess::Options spawn;
    spawn.cwd = options.cwd;
    spawn.input = options.input;
    spawn.env = options.env;
    spawn.timeout = std::chrono::seconds(options.timeout_seconds);
    auto result = subprocess::run(argv, spawn);
    if (!result) throw std::runtime_error("could not start " + argv[0]);
    if (result->timed_out) throw std::runtime_error("tavrin timed out");
    // Follows the shell's convention for a process ended by a signal: signal 9 is reported as 137.
    return CliResult{result->term_signal ? 128 + result->term_signal : result->exit_code,
                     result->out, result->err};
}

std::vector<CliResult> run_tavrin_at_once(const std::vector<std::vector<std::string>>& runs,
                                          const CliOptions& options) {
    // Every thread waits at the latch until all exist, so the processes start together rather
    // than one thread's start-up ahead of the next.
    std::latch ready(static_cast<std::ptrdiff_t>(runs.size()));
    std::vector<std::future<CliResult>> started;
    for (const auto& args : runs)
        started.push_back(std::async(std::launch::async, [&] {
            ready.arrive_and_wait();
            return run_tavrin(args, options);
        }));
    std::vector<CliResult> results;
    // Collecting in start order keeps results[i] paired with runs[i]; `get` also rethrows what its
    // thread threw.
    for (auto& run : started) results.push_back(run.get());
    return results;
}

}  // namespace tavrin::test
