#ifndef PUB_THREAD_POOL_T_H
#define PUB_THREAD_POOL_T_H

#include "pub_sysnc_tools_t.h"
#include "pub_thread_t.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

// One unit of work. A task is registered once and run many times, possibly on several threads at
// once, so whatever belongs to one request travels in param.
class task_t {
public:
    // Virtual because registries replace and delete tasks through task_t pointers.
    virtual ~task_t() = default;
    virtual bool run(void* param);
};

enum op_t { e_wait = 0, e_run = 1 };

class pub_thread_pool_t;

// A pool worker: sleeps on its stop event until the pool hands it a task, runs it, and goes back
// to the pool's idle set.
class work_thread_t : public pub_thread_t {
public:
    explicit work_thread_t(pub_thread_pool_t* pool);
    ~work_thread_t() override;

    void set_task(task_t* task, void* param);
    task_t* get_task() const;
    // Orders the worker to run the task it was given and wakes it.
    void please_go();

protected:
    void on_run() override;
    bool on_init() override;
    bool on_dest() override;

public:
    // _task and _param are written before _next_op is released and read after it is acquired.
    task_t* _task;
    void* _param;
    pub_thread_pool_t* _pool;
    std::atomic<op_t> _curr_op;
    std::atomic<op_t> _next_op;

private:
    void run_task();
};

typedef std::map<work_thread_t*, int> threads_t;

// A fixed set of workers. do_work hands a task to an idle worker and returns at once; while every
// worker is busy the caller waits for one. Lock order: a caller's own locks first, then _locker.
class pub_thread_pool_t {
public:
    pub_thread_pool_t(int min, int max);
    // Stops the workers if the owner did not.
    virtual ~pub_thread_pool_t();
    pub_thread_pool_t(const pub_thread_pool_t&) = delete;
    pub_thread_pool_t& operator=(const pub_thread_pool_t&) = delete;

    bool start();
    // Refuses new work, waits until every running task has returned, then joins the workers.
    bool stop();
    // True when an idle worker took the task; false when the pool is not running or no worker
    // became idle within 16,777,215 ms. The task's own result is not reported.
    bool do_work(task_t* task, void* param);

    void to_run_queue(work_thread_t* t);
    void to_wait_queue(work_thread_t* t);

    threads_t _running_threads;
    threads_t _waiting_threads;
    locker_t _locker;
    semap_t _resource;
    int _max;
    int _min;
    int _curr;
    // Written under _locker; do_work checks it again under _locker before it claims a worker.
    std::atomic<bool> _is_running;

private:
    work_thread_t* claim_idle_worker();
    void move_to_running(work_thread_t* t);
    size_t running_count();

    std::vector<std::unique_ptr<work_thread_t>> _workers;
};

#endif
