#pragma once
// The tool calls of the MCP server, run beside its reading of messages: each call goes to the
// lane of its kind, whose workers take the calls in the order they came, a few at once, the rest
// waiting in the lane's queue; a call that only reads the repository never queues behind one
// that waits on the service. A call that may wait on the service is first asked, by a worker of
// the local lane, whether it does: one that does not (its answer is in the caches, or it is
// refused for what is missing here) runs there. A call has a deadline counted from its arrival:
// one still waiting then never runs and is answered as late. A call that asked for progress
// hears of it at a steady interval while it waits or runs, never after it ended. A call can be
// cancelled by its request id: a waiting one is dropped, a running one has its command stopped
// (or, waiting for its turn in this process, gives the wait up), and neither sends a reply. No
// error of a call's work ends a worker.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_calls {

using Clock = std::chrono::steady_clock;

// The work of one call: its reply, or none (a call sent as a notification).
using Work = std::function<std::optional<Value>()>;
// Hears how a call ended, once: its reply, or none when it sends none (a notification, a
// cancelled call, work that failed without a reply). Called from the workers, from the pool's
// clock for a call that was late, or from `cancel` for a call that never ran; never for a call
// the end of the pool dropped.
using Done = std::function<void(std::optional<Value> reply)>;

// Where a call waits for a worker: the calls that only read the repository and the caches, and
// the calls that may wait on the hosted service.
enum class Lane { local, service };

struct Workers {
    std::size_t local = 0;
    std::size_t service = 0;
};

struct Call {
    Value id;  // null for a call that wants no reply, which cannot be cancelled
    Lane lane = Lane::local;
    Work work;
    Done done;
    // For a call of the service lane: asked first by a worker of the local lane, which runs the
    // call itself when it answers false; none: the call waits for a service worker at once.
    std::function<bool()> needs_service;
    // By when the call must have answered: one still waiting then never runs, and `late` is
    // its reply.
    Clock::time_point deadline = Clock::time_point::max();
    Work late;
    // Said every progress interval while the call waits or runs, never once it ended; none for
    // a call that asked for no progress.
    std::function<void()> progress;
};

class CallPool {
  public:
    // `progress_every` is the interval between two progress notices of a call.
    CallPool(Workers workers, std::chrono::milliseconds progress_every);
    // Ends as `end` does, then waits as long as the calls still running take.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues `call` in its lane (a service call with `needs_service` in the local lane first).
    void submit(Call call);
    // The calls of request id `id`: a queued one never runs, a running one has its command
    // stopped and its wait for a turn ended; neither sends a reply. An id of no call here
    // changes nothing.
    void cancel(const Value& id);
    // Drops the queues, stops every running call and sends no reply any more; waits up to
    // `limit` for the running calls to end. False when one was still at work: a tool running
    // in this process cannot be stopped.
    bool end(std::chrono::milliseconds limit);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;  // the workers and the clock
};

// The stop of the call the current thread runs for the pool; none elsewhere.
const subprocess::Stop* current_stop();

// The deadline of the call the current thread runs for; none elsewhere.
std::optional<Clock::time_point> current_deadline();

// Makes `deadline` the deadline of the current thread's call for as long as it lives: how the
// pool's workers carry their call's, and how a call run apart (`mcp call`, in a process of its
// own) carries the time its call had left.
class DeadlineScope {
  public:
    explicit DeadlineScope(Clock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    std::optional<Clock::time_point> before_;
};

// What a call cancelled while it waited for its turn raises.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("the call was cancelled") {}
};

// A tool's turn to run in this process, held for as long as it lives: the tools that run here
// take turns (they read only the repository and the caches, so a turn is short). Waiting for it
// ends as soon as the current call is cancelled, raising Cancelled.
class InProcessTurn {
  public:
    InProcessTurn();
    ~InProcessTurn();
    InProcessTurn(const InProcessTurn&) = delete;
    InProcessTurn& operator=(const InProcessTurn&) = delete;
};

}  // namespace tavrin::mcp_calls
