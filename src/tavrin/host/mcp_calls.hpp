#pragma once
// The tool calls of the MCP server, run beside its reading of messages: a pool of workers takes
// the calls in the order they came, a few at once, the rest waiting in a queue, and sends each
// reply as its call ends. A call can be cancelled by its request id: a waiting one is dropped, a
// running one has its command stopped, and neither sends a reply. Tools that run in this process
// take turns under one lock (the process's state is not safe to share between threads); a tool
// gives its turn up while it waits on the command it runs, so tools that run a command run at
// once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_calls {

// The work of one call: its reply, or none (a call sent as a notification).
using Work = std::function<std::optional<Value>()>;
// Sends one reply; called from the workers, one reply at a time or several at once.
using Send = std::function<void(const Value& reply)>;

class CallPool {
  public:
    // `workers` calls run at once; `send` sends their replies.
    CallPool(std::size_t workers, Send send);
    // Ends as `end` does, then waits as long as the calls still running take.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues the call `id` (null for a call that wants no reply).
    void submit(Value id, Work work);
    // The calls of request id `id`: a queued one never runs, a running one has its command
    // stopped; neither sends a reply. An id of no call here changes nothing.
    void cancel(const Value& id);
    // Drops the queue, stops every running call's command and sends no reply any more; waits up
    // to `limit` for the running calls to end. False when one was still at work: a tool running
    // in this process cannot be stopped.
    bool end(std::chrono::milliseconds limit);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

// The stop of the call the current thread runs for the pool; none elsewhere.
const subprocess::Stop* current_stop();

// A tool's turn to run in this process, held for as long as it runs, with the bound its network
// waits share. One thread holds a turn at a time.
class InProcessTurn {
  public:
    explicit InProcessTurn(std::chrono::seconds network_bound);
    ~InProcessTurn();
    InProcessTurn(const InProcessTurn&) = delete;
    InProcessTurn& operator=(const InProcessTurn&) = delete;

  private:
    friend class TurnGivenUp;
    void take();
    void give_up();

    std::chrono::seconds network_bound_;
    std::unique_lock<std::mutex> lock_;
    // The budget is process-wide: it lives only while the turn is held, so budgets never overlap.
    std::optional<api_client::NetworkBudget> budget_;
};

// Gives the current thread's turn up for its lifetime (while the tool waits on a command) and
// takes it back at its end; nothing on a thread that holds no turn.
class TurnGivenUp {
  public:
    TurnGivenUp();
    ~TurnGivenUp();
    TurnGivenUp(const TurnGivenUp&) = delete;
    TurnGivenUp& operator=(const TurnGivenUp&) = delete;

  private:
    InProcessTurn* turn_;
};

}  // namespace tavrin::mcp_calls
