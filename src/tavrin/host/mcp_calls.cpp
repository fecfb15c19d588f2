#include "tavrin/host/mcp_calls.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <utility>

namespace tavrin::mcp_calls {
namespace {

struct Job {
    Value id;
    Work work;
    subprocess::Stop stop;
    bool cancelled = false;  // sends no reply
};

thread_local const subprocess::Stop* this_calls_stop = nullptr;
thread_local InProcessTurn* held_turn = nullptr;

std::mutex& in_process_lock() {
    static std::mutex lock;
    return lock;
}

void cancel_job(Job& job) {
    job.cancelled = true;
    job.stop.request();
}

}  // namespace

struct CallPool::State {
    explicit State(Send send) : send(std::move(send)) {}

    // Stops and silences everything, `mutex` held; the workers leave once their calls are done.
    void finish() {
        ending = true;
        queued.clear();
        for (const std::shared_ptr<Job>& job : running) cancel_job(*job);
        changed.notify_all();
    }

    std::optional<Value> run(Job& job) {
        this_calls_stop = &job.stop;
        std::optional<Value> reply = job.work();
        this_calls_stop = nullptr;
        return reply;
    }

    void work_on() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return ending || !queued.empty(); });
            if (ending) return;
            const std::shared_ptr<Job> job = std::move(queued.front());
            queued.pop_front();
            running.push_back(job);
            lock.unlock();
            const std::optional<Value> reply = run(*job);
            lock.lock();
            std::erase(running, job);
            changed.notify_all();
            if (!reply || job->cancelled) continue;
            lock.unlock();
            send(*reply);
            lock.lock();
        }
    }

    Send send;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> queued;
    std::vector<std::shared_ptr<Job>> running;
    bool ending = false;
};

CallPool::CallPool(std::size_t workers, Send send)
    : state_(std::make_shared<State>(std::move(send))) {
    for (std::size_t index = 0; index < workers; ++index)
        workers_.emplace_back([state = state_] { state->work_on(); });
}

CallPool::~CallPool() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->finish();
    }
    for (std::thread& worker : workers_) worker.join();
}

void CallPool::submit(Value id, Work work) {
    auto job = std::make_shared<Job>();
    job->id = std::move(id);
    job->work = std::move(work);
    const std::lock_guard lock(state_->mutex);
    if (state_->ending) return;
    state_->queued.push_back(std::move(job));
    state_->changed.notify_one();
}

void CallPool::cancel(const Value& id) {
    if (id.is_null()) return;
    const std::lock_guard lock(state_->mutex);
    std::erase_if(state_->queued, [&](const std::shared_ptr<Job>& job) { return job->id == id; });
    for (const std::shared_ptr<Job>& job : state_->running)
        if (job->id == id) cancel_job(*job);
}

bool CallPool::end(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->finish();
    return state_->changed.wait_for(lock, limit, [&] { return state_->running.empty(); });
}

const subprocess::Stop* current_stop() { return this_calls_stop; }

InProcessTurn::InProcessTurn(std::chrono::seconds network_bound)
    : network_bound_(network_bound), lock_(in_process_lock(), std::defer_lock) {
    take();
    held_turn = this;
}

InProcessTurn::~InProcessTurn() { held_turn = nullptr; }

void InProcessTurn::take() {
    lock_.lock();
    budget_.emplace(static_cast<double>(network_bound_.count()));
}

void InProcessTurn::give_up() {
    budget_.reset();
    lock_.unlock();
}

TurnGivenUp::TurnGivenUp() : turn_(held_turn) {
    if (turn_ != nullptr) turn_->give_up();
}

TurnGivenUp::~TurnGivenUp() {
    if (turn_ != nullptr) turn_->take();
}

}  // namespace tavrin::mcp_calls
