#include "tavrin/host/mcp_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "tavrin/utils/log.hpp"

namespace tavrin::mcp_calls {
namespace {

struct Job {
    Value id;
    Work work;
    Done done;
    subprocess::Stop stop;
    bool cancelled = false;  // sends no reply
};

using Queue = std::deque<std::shared_ptr<Job>>;

thread_local const subprocess::Stop* this_calls_stop = nullptr;

// The turn of the tools that run in this process: whether one holds it, and the wait for it,
// which a cancelled call's stop also ends.
struct Turn {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
};

Turn& the_turn() {
    static Turn turn;
    return turn;
}

// Wakes the calls waiting for the turn, so that a cancelled one sees its stop.
void wake_turn_waiters() {
    Turn& turn = the_turn();
    { const std::lock_guard hold(turn.mutex); }
    turn.changed.notify_all();
}

void cancel_job(Job& job) {
    job.cancelled = true;
    job.stop.request();
}

// Hands a call's end to its caller; an error there ends neither the worker nor the server.
void tell_done(const Job& job, std::optional<Value> reply) {
    try {
        job.done(std::move(reply));
    } catch (const std::exception& error) {
        log::debug(fmt::format("MCP reply not sent: {}", error.what()));
    } catch (...) {
        log::debug("MCP reply not sent: unknown error");
    }
}

}  // namespace

struct CallPool::State {
    // Stops and silences everything, `mutex` held; the workers leave once their calls are done.
    void finish() {
        ending = true;
        for (Queue& queue : queued) queue.clear();
        for (const std::shared_ptr<Job>& job : running) cancel_job(*job);
        changed.notify_all();
    }

    // The call's reply; none when its work failed (said in the log) or wanted none.
    static std::optional<Value> run(Job& job) {
        this_calls_stop = &job.stop;
        std::optional<Value> reply;
        try {
            reply = job.work();
        } catch (const std::exception& error) {
            log::debug(fmt::format("MCP call failed: {}", error.what()));
        } catch (...) {
            log::debug("MCP call failed: unknown error");
        }
        this_calls_stop = nullptr;
        return reply;
    }

    void work_on(Lane lane) {
        Queue& queue = queued[static_cast<std::size_t>(lane)];
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return ending || !queue.empty(); });
            if (ending) return;
            const std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            running.push_back(job);
            lock.unlock();
            std::optional<Value> reply = run(*job);
            lock.lock();
            std::erase(running, job);
            changed.notify_all();
            if (ending) continue;
            const bool answered = !job->cancelled;
            lock.unlock();
            tell_done(*job, answered ? std::move(reply) : std::nullopt);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::array<Queue, 2> queued;  // by lane
    std::vector<std::shared_ptr<Job>> running;
    bool ending = false;
};

CallPool::CallPool(Workers workers) : state_(std::make_shared<State>()) {
    for (const auto& [lane, count] :
         {std::pair{Lane::local, workers.local}, std::pair{Lane::service, workers.service}})
        for (std::size_t index = 0; index < count; ++index)
            workers_.emplace_back([state = state_, lane] { state->work_on(lane); });
}

CallPool::~CallPool() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->finish();
    }
    wake_turn_waiters();
    for (std::thread& worker : workers_) worker.join();
}

void CallPool::submit(Value id, Lane lane, Work work, Done done) {
    auto job = std::make_shared<Job>();
    job->id = std::move(id);
    job->work = std::move(work);
    job->done = std::move(done);
    const std::lock_guard lock(state_->mutex);
    if (state_->ending) return;
    state_->queued[static_cast<std::size_t>(lane)].push_back(std::move(job));
    state_->changed.notify_all();
}

void CallPool::cancel(const Value& id) {
    if (id.is_null()) return;
    std::vector<std::shared_ptr<Job>> dropped;
    {
        const std::lock_guard lock(state_->mutex);
        for (Queue& queue : state_->queued)
            std::erase_if(queue, [&](const std::shared_ptr<Job>& job) {
                if (job->id != id) return false;
                dropped.push_back(job);
                return true;
            });
        for (const std::shared_ptr<Job>& job : state_->running)
            if (job->id == id) cancel_job(*job);
    }
    wake_turn_waiters();
    for (const std::shared_ptr<Job>& job : dropped) tell_done(*job, std::nullopt);
}

bool CallPool::end(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->finish();
    lock.unlock();
    wake_turn_waiters();
    lock.lock();
    return state_->changed.wait_for(lock, limit, [&] { return state_->running.empty(); });
}

const subprocess::Stop* current_stop() { return this_calls_stop; }

InProcessTurn::InProcessTurn() {
    Turn& turn = the_turn();
    const subprocess::Stop* stop = this_calls_stop;
    std::unique_lock hold(turn.mutex);
    const auto cancelled = [&] { return stop != nullptr && stop->requested(); };
    turn.changed.wait(hold, [&] { return !turn.held || cancelled(); });
    if (cancelled()) throw Cancelled();
    turn.held = true;
}

InProcessTurn::~InProcessTurn() {
    Turn& turn = the_turn();
    {
        const std::lock_guard hold(turn.mutex);
        turn.held = false;
    }
    turn.changed.notify_all();
}

}  // namespace tavrin::mcp_calls
