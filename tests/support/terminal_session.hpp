#pragma once
// A command run at a real terminal: a detached tmux session on a private server, for what only a
// person at a terminal does (answer a question, press Ctrl-C) and sees (colours and styles).
//
//   TerminalSession session({tavrin_binary(), "auth", "login"}, home.env());
//   session.wait_for("[y/N]");
//   session.type("y\n");
//   EXPECT_EQ(session.wait_for_exit(), 0);

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp.hpp"

namespace tavrin::test {

class TerminalSession {
  public:
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

    // Starts `argv` in a 200x50 terminal with `env` on top of this process's environment.
    TerminalSession(const std::vector<std::string>& argv, const Environment& env);
    ~TerminalSession();  // ends the session's own tmux server and everything in it
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Types `text` as given ("\n" is Enter).
    void type(std::string_view text) const;
    // Presses Ctrl-C.
    void interrupt() const;

    // What the terminal shows, one line per row, trailing blank rows dropped; with `styles` the
    // colours and styles as escape sequences.
    std::string screen(bool styles = false) const;
    // Everything the terminal has shown since it started, lines scrolled off the top included.
    std::string transcript() const;
    // Waits until the screen shows `text` and returns the screen; fails the test (and returns
    // what it shows) when it does not within `limit`.
    std::string wait_for(std::string_view text,
                         std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // Waits until the command ends and returns its exit status (none when it did not end).
    std::optional<int> wait_for_exit(std::chrono::seconds limit = std::chrono::seconds(30)) const;

  private:
    std::vector<std::string> tmux(std::vector<std::string> args) const;
    std::string run(const std::vector<std::string>& args) const;

    TempDir dir_;
    std::filesystem::path socket_;
};

}  // namespace tavrin::test
