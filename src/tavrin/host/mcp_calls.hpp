#pragma once
// The tool calls of the MCP server, run beside its reading of messages: each call goes to the
// lane of its kind, whose workers take the calls in the order they came, a few at once, the rest
// waiting in the lane's queue; a call that only reads the repository never queues behind one
// that waits on the service. A call can be cancelled by its request id: a waiting one is
// dropped, a running one has its command stopped (or, waiting for its turn in this process,
// gives the wait up), and neither sends a reply. No error of a call's work ends a worker.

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

// The work of one call: its reply, or none (a call sent as a notification).
using Work = std::function<std::optional<Value>()>;
// Hears how a call ended, once: its reply, or none when it sends none (a notification, a
// cancelled call, work that failed without a reply). Called from the workers, or from
// `cancel` for a call that never ran; never for a call the end of the pool dropped.
using Done = std::function<void(std::optional<Value> reply)>;

// Where a call waits for a worker: the calls that only read the repository and the caches, and
// the calls that may wait on the hosted service.
enum class Lane { local, service };

struct Workers {
    std::size_t local = 0;
    std::size_t service = 0;
};

class CallPool {
  public:
    explicit CallPool(Workers workers);
    // Ends as `end` does, then waits as long as the calls still running take.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues the call `id` (null for a call that wants no reply) in `lane`.
    void submit(Value id, Lane lane, Work work, Done done);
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
    std::vector<std::thread> workers_;
};

// The stop of the call the current thread runs for the pool; none elsewhere.
const subprocess::Stop* current_stop();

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
