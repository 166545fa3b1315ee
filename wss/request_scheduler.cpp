#include "request_scheduler.h"

request_scheduler_t::request_scheduler_t(std::size_t max_workers) : _max_workers(max_workers == 0 ? 1 : max_workers)
{
}

request_scheduler_t::~request_scheduler_t()
{
    std::unique_lock<std::mutex> lock(_lock);
    _state_changed.wait(lock, [this] { return idle(); });
    _stopping = true;
    lock.unlock();
    _work_ready.notify_all();
    for (std::thread& worker : _workers)
        worker.join();
}

// The worker is woken once the lock is free, so that it does not wake only to wait for it.
void request_scheduler_t::submit(work_reach_t reach, std::function<void()> work)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_lock);
        _queue.push_back(job_t{reach, std::move(work)});
        wake = wake_a_worker();
    }
    if (wake)
        _work_ready.notify_one();
}

// An idle worker not yet woken takes the work (true: the caller wakes one once it has let go of
// _lock); otherwise a new one, while there may be more. Work that cannot start yet may make a
// worker that then waits: they are few, and stay.
bool request_scheduler_t::wake_a_worker()
{
    if (_idle_workers > _wakes_sent) {
        ++_wakes_sent;
        return true;
    }
    if (_workers.size() < _max_workers)
        _workers.emplace_back(&request_scheduler_t::worker, this);
    return false;
}

void request_scheduler_t::run_here(work_reach_t reach, const std::function<void()>& work)
{
    bool done = false;
    submit(reach, [&] {
        work();
        std::lock_guard<std::mutex> lock(_lock);
        done = true;
    });
    std::unique_lock<std::mutex> lock(_lock);
    _state_changed.wait(lock, [&] { return done; });
}

bool request_scheduler_t::wait_idle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(_lock);
    return _state_changed.wait_for(lock, limit, [this] { return idle(); });
}

void request_scheduler_t::claim(CK_SLOT_ID slot)
{
    std::unique_lock<std::mutex> lock(_lock);
    _claims_waiting.insert(slot);
    _state_changed.wait(lock, [&] { return _busy_tokens.count(slot) == 0; });
    _claims_waiting.erase(_claims_waiting.find(slot));
    _busy_tokens.insert(slot);
}

void request_scheduler_t::give_back(CK_SLOT_ID slot)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_lock);
        free_token(slot);
        wake = !_queue.empty() && wake_a_worker();
    }
    if (wake)
        _work_ready.notify_one();
}

void request_scheduler_t::worker()
{
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        job_t job;
        if (take_startable(job)) {
            lock.unlock();
            job.run();
            job.run = nullptr;  // what the work holds goes before the next one starts
            lock.lock();
            end(job);
            continue;
        }
        if (_stopping)
            return;
        ++_idle_workers;
        _work_ready.wait(lock);
        --_idle_workers;
        if (_wakes_sent > 0)
            --_wakes_sent;
    }
}

bool request_scheduler_t::take_startable(job_t& job)
{
    if (_module_running)
        return false;
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        const work_reach_t& reach = it->reach;
        if (reach.kind == work_reach_t::module) {
            // A barrier: it waits for all before it, and all after it wait for it.
            if (it != _queue.begin() || _running != 0)
                return false;
        } else if (reach.kind == work_reach_t::token) {
            if (_busy_tokens.count(reach.slot) != 0 || _claims_waiting.count(reach.slot) != 0)
                continue;
        }
        job = std::move(*it);
        _queue.erase(it);
        start(job);
        return true;
    }
    return false;
}

void request_scheduler_t::start(const job_t& job)
{
    ++_running;
    if (job.reach.kind == work_reach_t::module)
        _module_running = true;
    else if (job.reach.kind == work_reach_t::token)
        _busy_tokens.insert(job.reach.slot);
}

void request_scheduler_t::end(const job_t& job)
{
    --_running;
    if (job.reach.kind == work_reach_t::token)
        free_token(job.reach.slot);
    if (job.reach.kind == work_reach_t::module) {
        _module_running = false;
        // Everything held back by the barrier may start now, not only what this worker takes.
        _work_ready.notify_all();
    }
    _state_changed.notify_all();
}

void request_scheduler_t::free_token(CK_SLOT_ID slot)
{
    _busy_tokens.erase(slot);
    _state_changed.notify_all();
}
