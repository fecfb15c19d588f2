#pragma once
// The command framework's two errors, caught once by the command-line root:
// `CommandError` prints "Error: " and the message and exits 1; `UsageError` prints the usage
// line and the error and exits 2. `Interrupted` ends a command that asked for exit status 130;
// `Aborted` ends one whose question met the end of its input (exit status 1).

#include <stdexcept>
#include <string>

namespace tavrin::errors {

class CommandError : public std::runtime_error {
  public:
    explicit CommandError(const std::string& message, int exit_code = 1)
        : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const { return exit_code_; }

  private:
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
