#include "tavrin/utils/interrupts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tavrin/utils/errors.hpp"

namespace tavrin::interrupts {
namespace {

// What the signal handler touches: only lock-free atomics and a write to a pipe.
std::atomic<bool> interrupted{false};
std::atomic<int> open_scopes{0};
std::atomic<int> wake_write_end{-1};

// The pipe the handler writes a byte to, so that a sleeping poll() wakes whatever thread it is
// in; made once, both ends non-blocking and closed on exec.
int wake_read_end() {
    static const int read_end = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("cannot create the interrupt pipe");
        wake_write_end.store(fds[1]);
        return fds[0];
    }();
    return read_end;
}

void drain_wake_pipe() {
    char buffer[64];
    while (::read(wake_read_end(), buffer, sizeof buffer) > 0) {
    }
}

extern "C" void on_interrupt(int) {
    const int saved_errno = errno;
    interrupted.store(true);
    const char byte = 1;
    // A full pipe already holds a wake-up; the result does not matter.
    [[maybe_unused]] const auto written = ::write(wake_write_end.load(), &byte, 1);
    errno = saved_errno;
}

std::mutex install_mutex;
struct sigaction previous_disposition {};

class SystemClock final : public WaitClock {
  public:
    Clock::time_point now() const override { return Clock::now(); }

    void sleep_for(Clock::duration duration) override {
        const auto deadline = Clock::now() + duration;
        pollfd wake{wake_read_end(), POLLIN, 0};
        while (!requested()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return;
            const int ready = ::poll(&wake, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (ready > 0) drain_wake_pipe();
        }
    }
};

}  // namespace

WaitClock& system_clock() {
    static SystemClock clock;
    return clock;
}

Scope::Scope(WaitClock& clock) : clock_(clock) {
    std::lock_guard lock(install_mutex);
    if (open_scopes.load() == 0) {
        drain_wake_pipe();
        interrupted.store(false);
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = on_interrupt;
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &previous_disposition);
    }
    open_scopes.fetch_add(1);
}

Scope::~Scope() {
    std::lock_guard lock(install_mutex);
    if (open_scopes.fetch_sub(1) == 1) ::sigaction(SIGINT, &previous_disposition, nullptr);
}

void Scope::check() const {
    if (requested()) throw errors::Interrupted();
}

void Scope::sleep_for(Clock::duration duration) {
    check();
    clock_.sleep_for(duration);
    check();
}

void Scope::wait_readable(int fd) {
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{wake_read_end(), POLLIN, 0}};
    while (!requested()) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // The descriptor cannot be watched: let the caller's read find out why.
            return;
        }
        if (watched[1].revents != 0) drain_wake_pipe();
        if (watched[0].revents != 0 && !requested()) return;
    }
    check();
}

bool requested() noexcept { return open_scopes.load() > 0 && interrupted.load(); }

}  // namespace tavrin::interrupts
