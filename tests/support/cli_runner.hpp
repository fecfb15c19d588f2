#pragma once
// Runs the built `tavrin` binary as a user or a hook would.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

struct CliResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Variables to set in a child's environment; a variable without a value is removed.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct CliOptions {
    std::filesystem::path cwd = std::filesystem::current_path();
    std::optional<std::string> input;
    Env env;
    int timeout_seconds = 60;
};

CliResult run_tavrin(const std::vector<std::string>& args, const CliOptions& options = {});

// Starts one `tavrin` per argument list at the same moment, each from its own thread, and
// returns their results in the order given: how a test makes real processes race.
std::vector<CliResult> run_tavrin_at_once(const std::vector<std::vector<std::string>>& runs,
                                          const CliOptions& options = {});

// The path of the built binary under test.
std::filesystem::path tavrin_binary();

}  // namespace tavrin::test
