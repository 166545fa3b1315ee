#include "request_scheduler.h"

request_scheduler_t::request_scheduler_t(std::size_t max_workers) : _max_workers(max_workers == 0 ? 1 : max_workers)
{
}

request_scheduler_t::~request_scheduler_t()
{
    std::vector<worker_t*> sleepers;
    {
        std::unique_lock<std::mutex> lock(_lock);
        _state_changed.wait(lock, [this] { return idle(); });
        _stopping = true;
        sleepers.swap(_idle);
        _waking += sleepers.size();
    }
    // A worker not on the list sees _stopping before it would sleep.
    for (worker_t* worker : sleepers)
        worker->wake.release(1);
    for (auto& worker : _workers)
        worker->thread.join();
}

// The worker is woken once the lock is free, so that it does not wake only to wait for it.
void request_scheduler_t::submit(work_reach_t reach, std::function<void()> work)
{
    worker_t* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(_lock);
        _queue.push_back(job_t{reach, std::move(work)});
        woken = worker_for_new_work();
    }
    if (woken != nullptr)
        woken->wake.release(1);
}

// One worker on its way is enough: it wakes the next when it takes work and more is queued, so
// that a burst of requests costs one wake-up per worker that is needed, not one per request, and
// no queued work waits behind a long call. The idle worker that slept least goes first: its
// stack and caches are the warmest. Work that cannot start yet may make a worker that then waits:
// they are few, and stay.
request_scheduler_t::worker_t* request_scheduler_t::worker_for_new_work()
{
    if (_waking > 0)
        return nullptr;
    if (!_idle.empty()) {
        worker_t* worker = _idle.back();
        _idle.pop_back();
        ++_waking;
        return worker;
    }
    if (_workers.size() < _max_workers) {
        _workers.push_back(std::make_unique<worker_t>());
        worker_t* worker = _workers.back().get();
        ++_waking;
        worker->thread = std::thread(&request_scheduler_t::work, this, worker);
    }
    return nullptr;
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
    worker_t* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(_lock);
        free_token(slot);
        if (!_queue.empty())
            woken = worker_for_new_work();
    }
    if (woken != nullptr)
        woken->wake.release(1);
}

void request_scheduler_t::work(worker_t* self)
{
    std::unique_lock<std::mutex> lock(_lock);
    --_waking;
    for (;;) {
        job_t job;
        if (take_startable(job)) {
            worker_t* next = _queue.empty() ? nullptr : worker_for_new_work();
            lock.unlock();
            if (next != nullptr)
                next->wake.release(1);
            job.run();
            job.run = nullptr;  // what the work holds goes before the next one starts
            lock.lock();
            end(job);
            continue;
        }
        if (_stopping)
            return;
        _idle.push_back(self);
        lock.unlock();
        self->wake.wait();
        lock.lock();
        --_waking;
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
    }
    _state_changed.notify_all();
}

void request_scheduler_t::free_token(CK_SLOT_ID slot)
{
    _busy_tokens.erase(slot);
    _state_changed.notify_all();
}
