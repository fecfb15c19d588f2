#include "tavrin/host/mcp_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/within.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::mcp_calls {
namespace {

using namespace std::chrono_literals;
using test::within;

// How the calls of a pool ended, in the order they ended, and a wait for them: each reply's
// text, or "-" for a call that sent none.
class Ended {
  public:
    Done done() {
        return [this](std::optional<Value> reply) {
            const std::lock_guard hold(mutex_);
            ended_.push_back(reply ? reply->as_string() : "-");
            arrived_.notify_all();
        };
    }
    // The ends once there are `count` of them (fails the test after a generous bound).
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock hold(mutex_);
        EXPECT_TRUE(arrived_.wait_for(hold, 10s, [&] { return ended_.size() >= count; }))
            << ended_.size() << " ends of " << count;
        return ended_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> ended_;
};

// A call that answers its own name.
Work answering(std::string name) {
    return [name] { return std::optional<Value>(name); };
}

// A call that notes that it ran, then answers its name.
Work noting_it_ran(std::atomic<bool>& ran, std::string name) {
    return [&ran, name] {
        ran = true;
        return std::optional<Value>(name);
    };
}

// A call that waits until `gate` opens, then answers its name.
Work waiting_for(std::shared_future<void> gate, std::string name) {
    return [gate, name] {
        gate.wait();
        return std::optional<Value>(name);
    };
}

// A call that runs a command which would sleep for a minute and keeps how it ended.
Work sleeping_command(std::promise<subprocess::Result>& ended) {
    return [&ended] {
        auto result = subprocess::run({"sleep", "60"}, {.stop = current_stop()});
        ended.set_value(result ? *result : subprocess::Result{});
        return std::optional<Value>("slept");
    };
}

constexpr Workers ONE_LOCAL{.local = 1, .service = 0};
// For the calls that ask for no progress.
constexpr std::chrono::milliseconds SLOW_PROGRESS = 1min;

Call call_of(Value id, Lane lane, Work work, Done done) {
    return {.id = std::move(id), .lane = lane, .work = std::move(work), .done = std::move(done)};
}

TEST(CallPool, OneWorkerRunsTheCallsInTheOrderTheyCame) {
    Ended ended;
    CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
    for (const char* name : {"a", "b", "c", "d"})
        pool.submit(call_of(Value(name), Lane::local, answering(name), ended.done()));
    EXPECT_EQ(ended.await(4), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(CallPool, AtMostTheWorkersOfALaneRunAtOnceAndEachRepliesAsItEnds) {
    Ended ended;
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    CallPool pool({.local = 0, .service = 2}, SLOW_PROGRESS);
    for (int index = 0; index < 5; ++index)
        pool.submit(call_of(
            Value(index), Lane::service,
            [&, gate, index] {
                peak = std::max(peak.load(), ++running);
                gate.wait();
                --running;
                return std::optional<Value>("slow " + std::to_string(index));
            },
            ended.done()));
    while (running < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), 2) << "the others wait in the queue";
    open.set_value();
    EXPECT_EQ(ended.await(5).size(), 5u);
    EXPECT_EQ(peak.load(), 2);

    // A quick call answers while a slow one still runs.
    std::promise<void> reopen;
    pool.submit(call_of(Value("slow"), Lane::service,
                        waiting_for(reopen.get_future().share(), "slow"), ended.done()));
    pool.submit(call_of(Value("quick"), Lane::service, answering("quick"), ended.done()));
    EXPECT_EQ(ended.await(6).back(), "quick");
    reopen.set_value();
    EXPECT_EQ(ended.await(7).back(), "slow");
}

TEST(CallPool, ALocalCallRunsWhileEveryServiceWorkerWaits) {
    Ended ended;
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    CallPool pool({.local = 1, .service = 2}, SLOW_PROGRESS);
    for (const char* name : {"service 1", "service 2", "service 3"})
        pool.submit(call_of(Value(name), Lane::service, waiting_for(gate, name), ended.done()));
    pool.submit(call_of(Value("local"), Lane::local, answering("local"), ended.done()));
    EXPECT_EQ(ended.await(1), (std::vector<std::string>{"local"}));
    open.set_value();
    EXPECT_EQ(ended.await(4).size(), 4u);
}

// A service call asked whether it needs the service runs in the local lane when it does not,
// while every service worker waits; those that do keep their order in the service lane.
TEST(CallPool, AServiceCallThatNeedsNoServiceRunsLocallyAndTheRestKeepTheirOrder) {
    Ended ended;
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> asked = 0;
    CallPool pool({.local = 2, .service = 1}, SLOW_PROGRESS);
    const auto service_call = [&](const char* name, Work work, bool needs) {
        Call call = call_of(Value(name), Lane::service, std::move(work), ended.done());
        call.needs_service = [&asked, needs] {
            ++asked;
            return needs;
        };
        pool.submit(std::move(call));
    };
    pool.submit(call_of(Value("held"), Lane::service, waiting_for(gate, "held"), ended.done()));
    for (const char* name : {"first", "second", "third"}) service_call(name, answering(name), true);
    service_call("cached", answering("cached"), false);
    EXPECT_EQ(ended.await(1), (std::vector<std::string>{"cached"}));
    open.set_value();
    EXPECT_EQ(ended.await(5),
              (std::vector<std::string>{"cached", "held", "first", "second", "third"}));
    EXPECT_LE(asked.load(), 4);
}

// A call's time counts from its arrival: one still queued at its deadline never runs and is
// answered as late, while the call it waited behind runs on; a call that runs carries its
// deadline.
TEST(CallPool, ACallQueuedPastItsDeadlineIsAnsweredLateAndNeverRuns) {
    Ended ended;
    std::promise<void> open;
    std::atomic<bool> ran = false;
    CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
    const Clock::time_point deadline = Clock::now() + 200ms;
    std::optional<Clock::time_point> carried;
    Call held = call_of(Value(1), Lane::local, nullptr, ended.done());
    held.work = [&, gate = open.get_future().share()] {
        carried = current_deadline();
        gate.wait();
        return std::optional<Value>("held");
    };
    held.deadline = deadline + 1h;
    pool.submit(std::move(held));
    Call queued = call_of(Value(2), Lane::local, noting_it_ran(ran, "ran"), ended.done());
    queued.deadline = deadline;
    queued.late = [] { return std::optional<Value>("late"); };
    pool.submit(std::move(queued));
    EXPECT_EQ(ended.await(1), (std::vector<std::string>{"late"}));
    EXPECT_GE(Clock::now(), deadline);
    open.set_value();
    EXPECT_EQ(ended.await(2), (std::vector<std::string>{"late", "held"}));
    EXPECT_FALSE(ran);
    EXPECT_EQ(carried, deadline + 1h);
}

// A call that asked for progress hears of it at the interval while it waits and while it
// runs, and never once it ended; a call that asked for none hears nothing.
TEST(CallPool, ProgressIsSaidWhileACallWaitsOrRunsAndNeverAfterItEnded) {
    std::mutex mutex;
    std::vector<std::string> said;
    const auto note = [&](std::string what) {
        const std::lock_guard hold(mutex);
        said.push_back(std::move(what));
    };
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    CallPool pool(ONE_LOCAL, 20ms);
    for (const char* name : {"running", "waiting"}) {
        Call call =
            call_of(Value(name), Lane::local, waiting_for(gate, name),
                    [&note, name](std::optional<Value>) { note(std::string("end ") + name); });
        call.progress = [&note, name] { note(std::string("progress ") + name); };
        pool.submit(std::move(call));
    }
    std::this_thread::sleep_for(300ms);
    open.set_value();
    ASSERT_TRUE(within(5s, [&] {
        const std::lock_guard hold(mutex);
        return std::ranges::count(said, std::string("end waiting")) == 1;
    }));
    std::this_thread::sleep_for(100ms);
    const std::lock_guard hold(mutex);
    for (const std::string name : {"running", "waiting"}) {
        const auto end = std::ranges::find(said, "end " + name);
        ASSERT_NE(end, said.end()) << name;
        EXPECT_GE(std::count(said.begin(), end, "progress " + name), 5) << name;
        EXPECT_EQ(std::count(end, said.end(), "progress " + name), 0) << name << " after its end";
    }
}

TEST(CallPool, ACancelledQueuedCallNeverRunsAndEndsWithoutAReply) {
    Ended ended;
    std::promise<void> open;
    std::atomic<bool> ran = false;
    CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
    pool.submit(call_of(Value(1), Lane::local, waiting_for(open.get_future().share(), "first"),
                        ended.done()));
    pool.submit(call_of(Value(2), Lane::local, noting_it_ran(ran, "cancelled"), ended.done()));
    pool.cancel(Value(2));
    pool.cancel(Value("no such call"));
    EXPECT_EQ(ended.await(1), (std::vector<std::string>{"-"}));
    open.set_value();
    pool.submit(call_of(Value(3), Lane::local, answering("third"), ended.done()));
    EXPECT_EQ(ended.await(3), (std::vector<std::string>{"-", "first", "third"}));
    EXPECT_FALSE(ran);
}

TEST(CallPool, ACancelledRunningCallHasItsCommandStoppedAndSendsNothing) {
    Ended ended;
    std::promise<subprocess::Result> slept;
    CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
    pool.submit(call_of(Value(1), Lane::local, sleeping_command(slept), ended.done()));
    std::this_thread::sleep_for(100ms);
    pool.cancel(Value(1));
    std::future<subprocess::Result> result = slept.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get().stopped);
    pool.submit(call_of(Value(2), Lane::local, answering("after"), ended.done()));
    EXPECT_EQ(ended.await(2), (std::vector<std::string>{"-", "after"}));
}

// A call waiting for its turn in this process gives the wait up when it is cancelled, and
// the turn passes on once its holder is done.
TEST(CallPool, ACallWaitingForItsTurnEndsAtOnceWhenCancelled) {
    Ended ended;
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> holding = false;
    std::atomic<bool> second_ran = false;
    CallPool pool({.local = 3, .service = 0}, SLOW_PROGRESS);
    pool.submit(call_of(
        Value(1), Lane::local,
        [&, gate] {
            const InProcessTurn turn;
            holding = true;
            gate.wait();
            return std::optional<Value>("holder");
        },
        ended.done()));
    while (!holding) std::this_thread::sleep_for(1ms);
    const auto waiter = [](std::atomic<bool>& ran, std::string name) -> Work {
        return [&ran, name] {
            const InProcessTurn turn;
            ran = true;
            return std::optional<Value>(name);
        };
    };
    std::atomic<bool> cancelled_ran = false;
    pool.submit(call_of(Value(2), Lane::local, waiter(cancelled_ran, "cancelled"), ended.done()));
    pool.submit(call_of(Value(3), Lane::local, waiter(second_ran, "second"), ended.done()));
    std::this_thread::sleep_for(50ms);
    pool.cancel(Value(2));
    EXPECT_EQ(ended.await(1), (std::vector<std::string>{"-"})) << "the wait ends at once";
    EXPECT_FALSE(second_ran) << "the turn is still held";
    open.set_value();
    // The holder gives the turn up before its end is counted, so the second may end first.
    std::vector<std::string> ends = ended.await(3);
    ASSERT_EQ(ends.size(), 3U);
    std::sort(ends.begin() + 1, ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"-", "holder", "second"}));
    EXPECT_FALSE(cancelled_ran);
}

// Whatever a call's work raises, the worker goes on: the call ends without a reply and the
// next one is answered.
TEST(CallPool, WorkThatRaisesEndsNeitherTheWorkerNorThePool) {
    Ended ended;
    CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
    const std::vector<std::function<void()>> raising{
        [] { throw std::runtime_error("ordinary"); },
        [] { throw errors::Interrupted(); },
        [] { throw errors::Exit(3); },
        [] { throw 42; },
    };
    for (const auto& raise : raising)
        pool.submit(call_of(
            Value(1), Lane::local,
            [raise]() -> std::optional<Value> {
                raise();
                return std::nullopt;
            },
            ended.done()));
    pool.submit(call_of(Value(2), Lane::local, answering("after"), ended.done()));
    EXPECT_EQ(ended.await(5), (std::vector<std::string>{"-", "-", "-", "-", "after"}));
}

TEST(CallPool, EndStopsTheRunningCallsDropsTheQueuesAndSendsNoMore) {
    Ended ended;
    std::promise<subprocess::Result> slept;
    std::atomic<bool> queued_ran = false;
    {
        CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
        pool.submit(call_of(Value(1), Lane::local, sleeping_command(slept), ended.done()));
        pool.submit(
            call_of(Value(2), Lane::local, noting_it_ran(queued_ran, "queued"), ended.done()));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(pool.end(2s));
        pool.submit(call_of(Value(3), Lane::local, answering("after the end"), ended.done()));
    }
    EXPECT_TRUE(slept.get_future().get().stopped);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(ended.await(0).empty());

    // A call at work in this process cannot be stopped: the end says so.
    std::promise<void> open;
    CallPool pool(ONE_LOCAL, SLOW_PROGRESS);
    pool.submit(call_of(Value(4), Lane::local, waiting_for(open.get_future().share(), "in process"),
                        ended.done()));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pool.end(50ms));
    open.set_value();
}

}  // namespace
}  // namespace tavrin::mcp_calls
