#include "pub_thread_pool_t.h"

#include "pub_log_t.h"
#include "pub_require.h"

#include <unistd.h>

#include <mutex>

namespace {

constexpr int no_limit_ms = 0xFFFFFF;
constexpr int idle_wait_ms = 1000;
constexpr useconds_t stop_poll_us = 100000;

}  // namespace

bool task_t::run(void*)
{
    return false;
}

work_thread_t::work_thread_t(pub_thread_pool_t* pool)
    : _task(nullptr), _param(nullptr), _pool(pool), _curr_op(e_wait), _next_op(e_wait)
{
}

work_thread_t::~work_thread_t() = default;

void work_thread_t::set_task(task_t* task, void* param)
{
    _task = task;
    _param = param;
}

task_t* work_thread_t::get_task() const
{
    return _task;
}

void work_thread_t::please_go()
{
    _next_op.store(e_run, std::memory_order_release);
    _stop_event.set_event();
}

bool work_thread_t::on_init()
{
    return true;
}

bool work_thread_t::on_dest()
{
    return true;
}

void work_thread_t::on_run()
{
    for (;;) {
        _stop_event.wait(idle_wait_ms);
        if (_exit_sign)
            return;
        if (_next_op.load(std::memory_order_acquire) == e_run)
            run_task();
    }
}

void work_thread_t::run_task()
{
    _curr_op = e_run;
    if (!_task->run(_param))
        g_log.write(log_t::L_ERROR, "work_thread_t::on_run error : task return false !");
    _task = nullptr;
    _param = nullptr;
    _curr_op = e_wait;
    _next_op = e_wait;
    _pool->to_wait_queue(this);
}

pub_thread_pool_t::pub_thread_pool_t(int min, int max)
    : _resource(min), _max(max), _min(min), _curr(min), _is_running(false)
{
    for (int i = 0; i < min; ++i) {
        _workers.push_back(std::make_unique<work_thread_t>(this));
        _waiting_threads[_workers.back().get()] = 0;
    }
}

pub_thread_pool_t::~pub_thread_pool_t()
{
    stop();
}

bool pub_thread_pool_t::start()
{
    if (_is_running)
        return true;
    for (auto& worker : _workers)
        worker->start();
    std::lock_guard<locker_t> hold(_locker);
    _is_running = true;
    return true;
}

bool pub_thread_pool_t::stop()
{
    {
        std::lock_guard<locker_t> hold(_locker);
        if (!_is_running)
            return true;
        _is_running = false;
    }
    for (size_t busy = running_count(); busy > 0; busy = running_count()) {
        g_log.write(log_t::L_WARN, "waitting exit : %d!", static_cast<int>(busy));
        usleep(stop_poll_us);
    }
    for (auto& worker : _workers) {
        worker->stop();
        worker->wait(no_limit_ms);
    }
    return true;
}

bool pub_thread_pool_t::do_work(task_t* task, void* param)
{
    if (!_is_running)
        return false;
    if (_resource.wait(no_limit_ms) != 0)
        return false;
    work_thread_t* worker = claim_idle_worker();
    if (worker == nullptr) {
        _resource.release(1);
        return false;
    }
    worker->set_task(task, param);
    worker->please_go();
    return true;
}

// Chooses and moves the worker in one hold, so that concurrent callers never share a worker, and
// only while the pool runs, so that stop() waits for every task it let in.
work_thread_t* pub_thread_pool_t::claim_idle_worker()
{
    std::lock_guard<locker_t> hold(_locker);
    if (!_is_running)
        return nullptr;
    PUB_REQUIRE(_waiting_threads.size() > 0);
    work_thread_t* t = _waiting_threads.begin()->first;
    move_to_running(t);
    return t;
}

void pub_thread_pool_t::to_run_queue(work_thread_t* t)
{
    std::lock_guard<locker_t> hold(_locker);
    move_to_running(t);
}

// The caller holds _locker.
void pub_thread_pool_t::move_to_running(work_thread_t* t)
{
    PUB_REQUIRE(_running_threads.find(t) == _running_threads.end());
    PUB_REQUIRE(_waiting_threads.find(t) != _waiting_threads.end());
    _waiting_threads.erase(t);
    _running_threads[t] = 0;
}

void pub_thread_pool_t::to_wait_queue(work_thread_t* t)
{
    {
        std::lock_guard<locker_t> hold(_locker);
        PUB_REQUIRE(_running_threads.find(t) != _running_threads.end());
        PUB_REQUIRE(_waiting_threads.find(t) == _waiting_threads.end());
        _running_threads.erase(t);
        _waiting_threads[t] = 0;
    }
    _resource.release(1);
}

size_t pub_thread_pool_t::running_count()
{
    std::lock_guard<locker_t> hold(_locker);
    return _running_threads.size();
}
