#pragma once
// Ctrl-C while the tool waits. Outside a `Scope` an interrupt keeps its default (the process
// ends at once). Inside one, SIGINT only raises a flag: a sleep on the scope's clock wakes at
// once, so does a wait for input, a long operation polls `requested()` (a transfer's progress
// callback, say), and the wait raises errors::Interrupted, which the command-line root turns
// into exit status 130.

#include <chrono>

namespace tavrin::interrupts {

using Clock = std::chrono::steady_clock;

// The monotonic clock and the sleep that waits use. Tests hand a scope a clock of their own that
// moves its time forward instead of sleeping.
class WaitClock {
  public:
    virtual ~WaitClock() = default;
    virtual Clock::time_point now() const = 0;
    // Sleeps for `duration`, or less when an interrupt arrives meanwhile.
    virtual void sleep_for(Clock::duration duration) = 0;
};

// The real clock; its sleep wakes as soon as SIGINT arrives inside a scope.
WaitClock& system_clock();

// Takes over SIGINT for its lifetime and gives the previous disposition back when it goes.
// Scopes nest: the outermost one installs and restores; an interrupt is seen by all of them.
class Scope {
  public:
    explicit Scope(WaitClock& clock = system_clock());
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Clock::time_point now() const { return clock_.now(); }
    // Raises errors::Interrupted when Ctrl-C arrived since the outermost scope began.
    void check() const;
    // Sleeps on the scope's clock; raises errors::Interrupted when Ctrl-C arrives before or
    // during the sleep.
    void sleep_for(Clock::duration duration);
    // Waits until `fd` has something to read or has reached its end (a person's answer on
    // standard input, say); raises errors::Interrupted when Ctrl-C arrives first.
    void wait_readable(int fd);

  private:
    WaitClock& clock_;
};

// Whether Ctrl-C arrived inside the current scope; false outside every scope. Safe to call from
// any thread and cheap enough for a callback that runs many times a second.
bool requested() noexcept;

}  // namespace tavrin::interrupts
