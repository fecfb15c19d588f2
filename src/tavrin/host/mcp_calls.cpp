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

// Where a call stands: waiting in a queue (a service call that is asked about also has a place
// in the local queue), being asked by a local worker whether it needs the service (still in its
// place in the service queue), taken by a worker, or gone without running (late, cancelled).
enum class Phase { waiting, asked, taken, gone };

struct Job {
    explicit Job(Call taken) : call(std::move(taken)) {}

    Call call;
    subprocess::Stop stop;
    bool cancelled = false;  // sends no reply
    Phase phase = Phase::waiting;
    Clock::time_point progress_due;
    // Taken to say a progress notice and to end: none is said once the call ended.
    std::mutex saying;
    bool ended = false;
};

using Queue = std::deque<std::shared_ptr<Job>>;

thread_local const subprocess::Stop* this_calls_stop = nullptr;
thread_local std::optional<Clock::time_point> this_calls_deadline;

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

// The reply `work` makes; none when it failed (said in the log) or wanted none.
std::optional<Value> reply_of(const Work& work) {
    if (!work) return std::nullopt;
    try {
        return work();
    } catch (const std::exception& error) {
        log::debug(fmt::format("MCP call failed: {}", error.what()));
    } catch (...) {
        log::debug("MCP call failed: unknown error");
    }
    return std::nullopt;
}

// Ends the call with `reply` and hands the end to its caller: no progress is said of it after.
// An error of the caller ends neither the worker nor the server.
void end_job(Job& job, std::optional<Value> reply) {
    {
        const std::lock_guard hold(job.saying);
        job.ended = true;
    }
    try {
        job.call.done(std::move(reply));
    } catch (const std::exception& error) {
        log::debug(fmt::format("MCP reply not sent: {}", error.what()));
    } catch (...) {
        log::debug("MCP reply not sent: unknown error");
    }
}

void say_progress(Job& job) {
    const std::lock_guard hold(job.saying);
    if (job.ended) return;
    try {
        job.call.progress();
    } catch (const std::exception& error) {
        log::debug(fmt::format("MCP progress not sent: {}", error.what()));
    } catch (...) {
        log::debug("MCP progress not sent: unknown error");
    }
}

// Whether the call, asked in the local lane, waits on the service; one that cannot tell does.
bool asks_for_service(Job& job) {
    try {
        return job.call.needs_service();
    } catch (...) {
        return true;
    }
}

}  // namespace

struct CallPool::State {
    explicit State(std::chrono::milliseconds every) : progress_every(every) {}

    Queue& queue_of(Lane lane) { return queued[static_cast<std::size_t>(lane)]; }

    // Stops and silences everything, `mutex` held; the workers leave once their calls are done.
    void finish() {
        ending = true;
        for (Queue& queue : queued) queue.clear();
        for (const std::shared_ptr<Job>& job : running) cancel_job(*job);
        changed.notify_all();
        clock_changed.notify_all();
    }

    // Takes `job` out of every queue that holds it, `mutex` held.
    void unqueue(const std::shared_ptr<Job>& job) {
        for (Queue& queue : queued) std::erase(queue, job);
    }

    // The waiting calls that `pick` picks, each once, taken out of the queues as gone, `mutex`
    // held.
    template <typename Pick>
    std::vector<std::shared_ptr<Job>> take_out(Pick pick) {
        std::vector<std::shared_ptr<Job>> taken;
        for (const Queue& queue : queued)
            for (const std::shared_ptr<Job>& job : queue)
                if (job->phase != Phase::taken && job->phase != Phase::gone && pick(*job)) {
                    job->phase = Phase::gone;
                    taken.push_back(job);
                }
        for (const std::shared_ptr<Job>& job : taken) unqueue(job);
        return taken;
    }

    static std::optional<Value> run(Job& job) {
        this_calls_stop = &job.stop;
        std::optional<DeadlineScope> deadline;
        if (job.call.deadline != Clock::time_point::max()) deadline.emplace(job.call.deadline);
        std::optional<Value> reply = reply_of(job.call.work);
        this_calls_stop = nullptr;
        return reply;
    }

    // Takes the calls of `lane` in their order: a late one is answered as late, and a service
    // call's place in the local queue is where it is asked whether it needs the service.
    void work_on(Lane lane) {
        Queue& queue = queue_of(lane);
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return ending || !queue.empty(); });
            if (ending) return;
            const std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            // Its other place was taken first.
            if (job->phase == Phase::taken || job->phase == Phase::gone) continue;
            if (Clock::now() >= job->call.deadline)
                answer_late(job, lock);
            else if (lane == Lane::local && job->call.lane == Lane::service)
                ask(job, lock);
            else
                take(job, lock);
        }
    }

    void answer_late(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
        job->phase = Phase::gone;
        unqueue(job);
        lock.unlock();
        end_job(*job, reply_of(job->call.late));
        lock.lock();
    }

    // Asks a service call whether it needs the service: one that does not runs here, one that
    // does keeps its place in the service queue. A service worker free meanwhile takes it.
    void ask(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
        job->phase = Phase::asked;
        lock.unlock();
        const bool needs = asks_for_service(*job);
        lock.lock();
        if (job->phase != Phase::asked || ending) return;
        if (!needs) return take(job, lock);
        job->phase = Phase::waiting;
        clock_changed.notify_all();
    }

    // Runs the call and answers it, unless it was cancelled or the pool ended meanwhile.
    void take(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
        job->phase = Phase::taken;
        unqueue(job);
        running.push_back(job);
        lock.unlock();
        std::optional<Value> reply = run(*job);
        lock.lock();
        std::erase(running, job);
        changed.notify_all();
        if (ending) return;
        const bool answered = !job->cancelled;
        lock.unlock();
        end_job(*job, answered ? std::move(reply) : std::nullopt);
        lock.lock();
    }

    // The pool's clock: answers the calls whose deadline passed while they waited, and says
    // the progress of the calls that asked for it when it is due.
    void keep_time() {
        std::unique_lock lock(mutex);
        while (!ending) {
            const Clock::time_point now = Clock::now();
            const std::vector<std::shared_ptr<Job>> late = take_out([&](const Job& job) {
                return job.phase == Phase::waiting && now >= job.call.deadline;
            });
            Clock::time_point next = Clock::time_point::max();
            std::vector<std::shared_ptr<Job>> due;
            const auto mind = [&](const std::shared_ptr<Job>& job) {
                // A call being asked is minded again once it waits.
                if (job->phase == Phase::waiting) next = std::min(next, job->call.deadline);
                if (!job->call.progress) return;
                if (job->progress_due <= now) {
                    due.push_back(job);
                    job->progress_due = now + progress_every;
                }
                next = std::min(next, job->progress_due);
            };
            // A service call stands in the service queue, whatever other place it has.
            for (const std::shared_ptr<Job>& job : queue_of(Lane::local))
                if (job->call.lane == Lane::local) mind(job);
            std::ranges::for_each(queue_of(Lane::service), mind);
            std::ranges::for_each(running, mind);
            if (!late.empty() || !due.empty()) {
                lock.unlock();
                for (const std::shared_ptr<Job>& job : due) say_progress(*job);
                for (const std::shared_ptr<Job>& job : late)
                    end_job(*job, reply_of(job->call.late));
                lock.lock();
            } else if (next == Clock::time_point::max()) {
                clock_changed.wait(lock);
            } else {
                clock_changed.wait_until(lock, next);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;        // a queue, the running calls or the end
    std::condition_variable clock_changed;  // a call the clock should mind, or the end
    std::array<Queue, 2> queued;            // by lane
    std::vector<std::shared_ptr<Job>> running;
    bool ending = false;
    const std::chrono::milliseconds progress_every;
};

CallPool::CallPool(Workers workers, std::chrono::milliseconds progress_every)
    : state_(std::make_shared<State>(progress_every)) {
    for (const auto& [lane, count] :
         {std::pair{Lane::local, workers.local}, std::pair{Lane::service, workers.service}})
        for (std::size_t index = 0; index < count; ++index)
            threads_.emplace_back([state = state_, lane] { state->work_on(lane); });
    threads_.emplace_back([state = state_] { state->keep_time(); });
}

CallPool::~CallPool() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->finish();
    }
    wake_turn_waiters();
    for (std::thread& thread : threads_) thread.join();
}

void CallPool::submit(Call call) {
    const bool asked_about = call.lane == Lane::service && call.needs_service;
    const Lane lane = call.lane;
    auto job = std::make_shared<Job>(std::move(call));
    job->progress_due = Clock::now() + state_->progress_every;
    const std::lock_guard lock(state_->mutex);
    if (state_->ending) return;
    state_->queue_of(lane).push_back(job);
    if (asked_about) state_->queue_of(Lane::local).push_back(job);
    state_->changed.notify_all();
    state_->clock_changed.notify_all();
}

void CallPool::cancel(const Value& id) {
    if (id.is_null()) return;
    std::vector<std::shared_ptr<Job>> dropped;
    {
        const std::lock_guard lock(state_->mutex);
        dropped = state_->take_out([&](const Job& job) { return job.call.id == id; });
        for (const std::shared_ptr<Job>& job : state_->running)
            if (job->call.id == id) cancel_job(*job);
    }
    wake_turn_waiters();
    for (const std::shared_ptr<Job>& job : dropped) end_job(*job, std::nullopt);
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

std::optional<Clock::time_point> current_deadline() { return this_calls_deadline; }

DeadlineScope::DeadlineScope(Clock::time_point deadline) : before_(this_calls_deadline) {
    this_calls_deadline = deadline;
}

DeadlineScope::~DeadlineScope() { this_calls_deadline = before_; }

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
