#pragma once
// A wait clock whose time moves only when a test moves it (or something sleeps on it), so a
// test of deadlines reads exact values instead of racing the machine's load.

#include "tavrin/utils/interrupts.hpp"

namespace tavrin::test {

class ManualClock : public interrupts::WaitClock {
  public:
    interrupts::Clock::time_point now() const override { return now_; }
    void sleep_for(interrupts::Clock::duration duration) override { advance(duration); }
    void advance(interrupts::Clock::duration duration) { now_ += duration; }

  private:
    interrupts::Clock::time_point now_{};
};

}  // namespace tavrin::test
