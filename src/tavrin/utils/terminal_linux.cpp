#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "tavrin/utils/terminal.hpp"

namespace tavrin::terminal {

struct ModeHold::Saved {
    termios settings{};
};

namespace {

// A live view switches and restores after pending output is written. A secret's prompt throws
// away what was typed before it was shown, as a password prompt does, so that an answer meant
// for another question never becomes the secret; its restore changes at once and keeps what
// was typed after the secret.
int when_applied(Mode mode) { return mode == Mode::single_keys ? TCSADRAIN : TCSAFLUSH; }
int when_restored(Mode mode) { return mode == Mode::single_keys ? TCSADRAIN : TCSANOW; }

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> columns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return std::nullopt;
}

std::string waiting_input(int fd) {
    std::string waiting;
    pollfd input{fd, POLLIN, 0};
    char chunk[64];
    while (::poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) break;
        waiting.append(chunk, static_cast<std::size_t>(count));
    }
    return waiting;
}

ModeHold::ModeHold(int fd, Mode mode) : fd_(fd), mode_(mode), saved_(std::make_unique<Saved>()) {
    if (mode == Mode::single_keys && !is_terminal(fd)) return;
    if (::tcgetattr(fd_, &saved_->settings) != 0) return;
    termios changed = saved_->settings;
    if (mode == Mode::no_echo) {
        changed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    } else {
        changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        changed.c_cc[VMIN] = 1;
        changed.c_cc[VTIME] = 0;
    }
    active_ = ::tcsetattr(fd_, when_applied(mode), &changed) == 0;
}

ModeHold::~ModeHold() { restore(); }

void ModeHold::restore() {
    if (active_) ::tcsetattr(fd_, when_restored(mode_), &saved_->settings);
    active_ = false;
}

}  // namespace tavrin::terminal
