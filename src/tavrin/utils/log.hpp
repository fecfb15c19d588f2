#pragma once
// Process-wide logging: WARNING and above reach standard error as the bare message; DEBUG and
// INFO are silent unless verbose output was switched on. Nothing here writes to standard output.

#include <string>
#include <string_view>

namespace tavrin::log {

void set_verbose(bool verbose);
bool verbose();

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

// A warning said once per process: the same resolution repeated within one command says
// nothing new the second time.
void warning_once(const std::string& message);

// Silences every warning said on this thread while it lives: for a probe that only asks what a
// later step will find (and say, in its own words, when it runs). A warning silenced here does
// not count as said.
class QuietWarnings {
  public:
    QuietWarnings();
    ~QuietWarnings();
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;
};

namespace detail {
// Forgets which warnings were said: a command run inside the test process starts as a fresh
// process would.
void forget_said_warnings();
}  // namespace detail

}  // namespace tavrin::log
