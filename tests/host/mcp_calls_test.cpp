#include "tavrin/host/mcp_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::mcp_calls {
namespace {

using namespace std::chrono_literals;

// The replies a pool sent, in the order it sent them, and a wait for them.
class Sent {
  public:
    Send sender() {
        return [this](const Value& reply) {
            const std::lock_guard hold(mutex_);
            replies_.push_back(reply.as_string());
            arrived_.notify_all();
        };
    }
    // The replies once there are `count` of them (fails the test after a generous bound).
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock hold(mutex_);
        EXPECT_TRUE(arrived_.wait_for(hold, 10s, [&] { return replies_.size() >= count; }))
            << replies_.size() << " replies of " << count;
        return replies_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> replies_;
};

// A call that answers its own name.
Work answering(std::string name) {
    return [name] { return std::optional<Value>(name); };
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

TEST(CallPool, OneWorkerRunsTheCallsInTheOrderTheyCame) {
    Sent sent;
    CallPool pool(1, sent.sender());
    for (const char* name : {"a", "b", "c", "d"}) pool.submit(Value(name), answering(name));
    EXPECT_EQ(sent.await(4), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(CallPool, AtMostTheWorkersRunAtOnceAndEachRepliesAsItEnds) {
    Sent sent;
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    CallPool pool(2, sent.sender());
    for (int index = 0; index < 5; ++index)
        pool.submit(Value(index), [&, gate, index] {
            peak = std::max(peak.load(), ++running);
            gate.wait();
            --running;
            return std::optional<Value>("slow " + std::to_string(index));
        });
    while (running < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), 2) << "the others wait in the queue";
    open.set_value();
    EXPECT_EQ(sent.await(5).size(), 5u);
    EXPECT_EQ(peak.load(), 2);

    // A quick call answers while a slow one still runs.
    std::promise<void> reopen;
    pool.submit(Value("slow"), waiting_for(reopen.get_future().share(), "slow"));
    pool.submit(Value("quick"), answering("quick"));
    EXPECT_EQ(sent.await(6).back(), "quick");
    reopen.set_value();
    EXPECT_EQ(sent.await(7).back(), "slow");
}

TEST(CallPool, ACancelledQueuedCallNeverRunsAndSendsNothing) {
    Sent sent;
    std::promise<void> open;
    std::atomic<bool> ran = false;
    CallPool pool(1, sent.sender());
    pool.submit(Value(1), waiting_for(open.get_future().share(), "first"));
    pool.submit(Value(2), [&] {
        ran = true;
        return std::optional<Value>("cancelled");
    });
    pool.cancel(Value(2));
    pool.cancel(Value("no such call"));
    open.set_value();
    pool.submit(Value(3), answering("third"));
    EXPECT_EQ(sent.await(2), (std::vector<std::string>{"first", "third"}));
    EXPECT_FALSE(ran);
}

TEST(CallPool, ACancelledRunningCallHasItsCommandStoppedAndSendsNothing) {
    Sent sent;
    std::promise<subprocess::Result> ended;
    CallPool pool(1, sent.sender());
    pool.submit(Value(1), sleeping_command(ended));
    std::this_thread::sleep_for(100ms);
    pool.cancel(Value(1));
    std::future<subprocess::Result> result = ended.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get().stopped);
    pool.submit(Value(2), answering("after"));
    EXPECT_EQ(sent.await(1), (std::vector<std::string>{"after"}));
}

TEST(CallPool, EndStopsTheRunningCallsDropsTheQueueAndSendsNoMore) {
    Sent sent;
    std::promise<subprocess::Result> ended;
    std::atomic<bool> queued_ran = false;
    {
        CallPool pool(1, sent.sender());
        pool.submit(Value(1), sleeping_command(ended));
        pool.submit(Value(2), [&] {
            queued_ran = true;
            return std::optional<Value>("queued");
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(pool.end(2s));
        pool.submit(Value(3), answering("after the end"));
    }
    EXPECT_TRUE(ended.get_future().get().stopped);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(sent.await(0).empty());

    // A call at work in this process cannot be stopped: the end says so.
    std::promise<void> open;
    CallPool pool(1, sent.sender());
    pool.submit(Value(4), waiting_for(open.get_future().share(), "in process"));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pool.end(50ms));
    open.set_value();
}

}  // namespace
}  // namespace tavrin::mcp_calls
