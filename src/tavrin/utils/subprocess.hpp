#pragma once
// Runs a program from an argument vector (never through a shell) in its own process group,
// feeding standard input, collecting both output streams, and killing the whole group when the
// time limit passes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::subprocess {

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
};

struct Result {
    int exit_code = -1;      // valid when the program exited
    int term_signal = 0;     // non-zero when a signal ended it
    bool timed_out = false;  // the time limit passed and the group was killed
    std::string out;
    std::string err;
    bool ok() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

enum class SpawnError { not_found, permission_denied, failed };

std::expected<Result, SpawnError> run(const std::vector<std::string>& argv,
                                      const Options& options = {});

}  // namespace tavrin::subprocess
