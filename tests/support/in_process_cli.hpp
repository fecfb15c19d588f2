#pragma once
// Runs the command-line root inside the test process, as `run_tavrin` runs the built binary, for
// checks of options, views and texts that need no process of their own: starting the sanitizer
// build of the binary costs far more than most of these checks.
//
// The working directory, the environment and standard input are set for the call and restored
// after; standard output and error are captured at the descriptor level, so whatever writes
// there (streams, stdio, the logger, child processes) lands in the result. The exit status is
// what the process would end with. Hook rows run by an agent, installed scripts and anything that
// needs a process of its own (signals, time-outs, several processes at once) keep `run_tavrin`:
// the time-out of `CliOptions` does not apply here.

#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace tavrin::test {

// Set in the test process's environment, every call starts the built binary instead: the same
// checks then show whether running in-process changed an answer, and what it saves.
inline constexpr const char* SPAWN_VARIABLE = "TAVRIN_TEST_SPAWN";

CliResult run_tavrin_in_process(const std::vector<std::string>& args,
                                const CliOptions& options = {});

}  // namespace tavrin::test
