/*
 * Raises real SIGINT signals in this process and checks how a Scope turns them into a flag, read
 * through requested(), and into errors::Interrupted thrown from its waits and checks. A Scope
 * built without a clock sleeps in real time, while one given a FakeClock lets a test move time and
 * fire the signal in the middle of a sleep. Signals are raised only while a Scope is alive,
 * because the default action for SIGINT would end the test program.
 */
#include "tavrin/utils/interrupts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tavrin/utils/errors.hpp"

namespace tavrin::interrupts {
namespace {

using namespace std::chrono_literals;

// A clock whose sleep moves its own time forward and may run something at that moment.
class FakeClock final : public WaitClock {
  public:
    Clock::time_point now() const override { return now_; }
    void sleep_for(Clock::duration duration) override {
        now_ += duration;
        // Runs after the time has moved, so a signal raised here still finds the whole duration
        // spent.
        if (during_sleep) during_sleep();
    }
    std::function<void()> during_sleep;

  private:
    Clock::time_point now_{};
};

// Passing a null new action makes sigaction report the current handler without replacing it.
void (*sigint_handler())(int) {
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    return current.sa_handler;
}

TEST(Interrupts, CtrlCInsideAScopeWakesTheRealSleepAndRaisesInterrupted) {
    Scope scope;
    EXPECT_FALSE(requested());
    ::raise(SIGINT);
    EXPECT_TRUE(requested());
    const auto start = Clock::now();
    EXPECT_THROW(scope.sleep_for(1h), errors::Interrupted);
    EXPECT_THROW(scope.check(), errors::Interrupted);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Interrupts, ASleepWakesWhenCtrlCArrivesDuringIt) {
    FakeClock clock;
    clock.during_sleep = [] { ::raise(SIGINT); };
    Scope scope(clock);
    EXPECT_THROW(scope.sleep_for(5s), errors::Interrupted);
    EXPECT_EQ(clock.now(), Clock::time_point{} + 5s);
}

TEST(Interrupts, AnUninterruptedWaitRunsOnTheScopesClock) {
    FakeClock clock;
    Scope scope(clock);
    for (int poll = 0; poll < 3; ++poll) scope.sleep_for(5s);
    EXPECT_EQ(scope.now(), Clock::time_point{} + 15s);
    EXPECT_NO_THROW(scope.check());
}

TEST(Interrupts, OutsideEveryScopeCtrlCKeepsItsDefaultAndNoFlagSurvives) {
    const auto before = sigint_handler();
    {
        Scope outer;
        {
            Scope inner;
            ::raise(SIGINT);
        }
        // The inner scope's end leaves the outer one in charge, still interrupted.
        EXPECT_TRUE(requested());
        EXPECT_NE(sigint_handler(), before);
    }
    EXPECT_EQ(sigint_handler(), before);
    EXPECT_FALSE(requested());
    Scope fresh;
    EXPECT_FALSE(requested());
}

TEST(Interrupts, AWaitForInputEndsWithTheInputOrWithCtrlC) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Scope scope;
    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    EXPECT_NO_THROW(scope.wait_readable(fds[0]));  // input waiting

    char answer = 0;
    // Drains the byte, or the next wait would return at once on the old input.
    ASSERT_EQ(::read(fds[0], &answer, 1), 1);
    // Declared after the scope, so it is joined before the scope ends and its signal cannot arrive
    // outside one.
    std::jthread interrupter([] {
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_THROW(scope.wait_readable(fds[0]), errors::Interrupted);  // nothing typed, Ctrl-C
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tavrin::interrupts
