#include "support/cli_runner.hpp"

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
    return CliResult{result->term_signal ? 128 + result->term_signal : result->exit_code,
                     result->out, result->err};
}

}  // namespace tavrin::test
