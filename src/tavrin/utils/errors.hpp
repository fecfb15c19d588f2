#pragma once
// The command framework's errors, caught once by the command-line root: `CommandError` is the
// one way a command fails with a line of its own, printed once by the root in the form the
// command chose, then the exit status it names (1 unless said otherwise); `UsageError` prints
// the usage line and the error and exits 2. `Interrupted` ends a command that asked for exit
// status 130; `Aborted` ends one whose question met the end of its input (exit status 1).

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::errors {

// Which line a failure prints, and where. Each command's texts and channels are fixed; the
// form is chosen where the failure is raised.
enum class FailureLine {
    error,    // "Error: <message>" on standard error
    console,  // the console's error line, "✘ <message>", the message being console markup
    plain,    // the message's markup stripped, alone on standard error: beside a contract line
              // (--json) standard output holds that line only
};

class CommandError : public std::runtime_error {
  public:
    explicit CommandError(const std::string& message, int exit_code = 1)
        : CommandError(FailureLine::error, message, exit_code) {}
    CommandError(FailureLine line, std::string_view message, int exit_code = 1)
        : std::runtime_error(std::string(message)), line_(line), exit_code_(exit_code) {}
    FailureLine line() const { return line_; }
    int exit_code() const { return exit_code_; }

  private:
    FailureLine line_;
    int exit_code_;
};

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Interrupted : public std::runtime_error {
  public:
    Interrupted() : std::runtime_error("interrupted") {}
};

class Aborted : public std::runtime_error {
  public:
    Aborted() : std::runtime_error("aborted") {}
};

// Ends the command with the given status without printing anything more (the command has
// already said what it had to say).
class Exit : public std::exception {
  public:
    explicit Exit(int code) : code_(code) {}
    int code() const { return code_; }
    const char* what() const noexcept override { return "exit"; }

  private:
    int code_;
};

}  // namespace tavrin::errors
