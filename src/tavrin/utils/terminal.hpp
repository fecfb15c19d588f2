#pragma once
// What the tool asks of a terminal: whether a descriptor is one, how wide it is, and its input
// modes (echo off for a secret, single keys for a live view), given back however the caller
// ends. On Linux this is termios; another system needs only its own version of this file's
// implementation.

#include <memory>
#include <optional>
#include <string>

namespace tavrin::terminal {

inline constexpr int STANDARD_INPUT = 0;

bool is_terminal(int fd);

// The width in columns the terminal at `fd` reports; none when it is no terminal or says 0.
std::optional<int> columns(int fd);

// The bytes already waiting on `fd`; never waits.
std::string waiting_input(int fd);

enum class Mode {
    no_echo,      // lines as usual, nothing shown as it is typed; what was typed before is dropped
    single_keys,  // each key as it is pressed, nothing shown; only on a terminal
};

// The mode, switched on while the object lives (nothing happens when `fd` is no terminal);
// the previous settings come back at `restore` or at the end, whichever is first.
class ModeHold {
  public:
    ModeHold(int fd, Mode mode);
    ~ModeHold();
    ModeHold(const ModeHold&) = delete;
    ModeHold& operator=(const ModeHold&) = delete;

    bool active() const { return active_; }
    void restore();

  private:
    struct Saved;  // the system's own record of the previous settings
    int fd_;
    Mode mode_;
    std::unique_ptr<Saved> saved_;
    bool active_ = false;
};

}  // namespace tavrin::terminal
