#ifndef REQUEST_SCHEDULER_H
#define REQUEST_SCHEDULER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkcs11.h"
#include "pub_sysnc_tools_t.h"

// What a piece of work may touch in the modules, which decides what it waits for.
struct work_reach_t {
    enum kind_t {
        any,        // no token in particular (C_GetInfo, C_GetSlotList): waits for nothing but `module`
        token,      // the one token in `slot`: after every earlier work on that token, one at a time
        module,     // the module as a whole (loading, C_Initialize, C_Finalize): alone, after all before it
    };
    kind_t kind = any;
    CK_SLOT_ID slot = 0;
};

// Takes a token for work that visits several tokens itself (the certificate commands): blocks
// until no other work holds it, and gives it back on destruction.
class token_claims_t {
public:
    virtual ~token_claims_t() = default;
    virtual void claim(CK_SLOT_ID slot) = 0;
    virtual void give_back(CK_SLOT_ID slot) = 0;
};

class token_claim_t {
public:
    token_claim_t(token_claims_t* claims, CK_SLOT_ID slot) : _claims(claims), _slot(slot)
    {
        if (_claims != nullptr)
            _claims->claim(_slot);
    }
    ~token_claim_t()
    {
        if (_claims != nullptr)
            _claims->give_back(_slot);
    }
    token_claim_t(const token_claim_t&) = delete;
    token_claim_t& operator=(const token_claim_t&) = delete;

private:
    token_claims_t* _claims;
    CK_SLOT_ID _slot;
};

// Runs the work that calls into token modules on worker threads, so that the thread that serves
// the connections never waits for a module. Work starts in the order it was submitted except
// where it must wait:
// - work on one token runs one at a time, in order; work on different tokens runs side by side;
// - work of the module as a whole starts when everything submitted before it has ended, and
//   nothing submitted after it starts before it ends (a barrier);
// - work on no token in particular waits only for such a barrier.
// Workers are started as work needs them, up to `max_workers`; beyond that work waits for one.
// An idle worker sleeps on a semaphore of its own, so that waking it costs one futex call and it
// gets up without fighting for _lock (a condition variable hands it the lock contended). A worker
// that takes work wakes the next while more waits: the work after a barrier, or after a long
// call, is never left to one worker.
// Lock order: _lock is taken last and never held while work runs.
class request_scheduler_t : public token_claims_t {
public:
    explicit request_scheduler_t(std::size_t max_workers = 64);
    // Runs what was submitted to its end, then stops the workers.
    ~request_scheduler_t() override;
    request_scheduler_t(const request_scheduler_t&) = delete;
    request_scheduler_t& operator=(const request_scheduler_t&) = delete;

    void submit(work_reach_t reach, std::function<void()> work);
    // Runs `work` on the calling thread under the same rules, once it may start.
    void run_here(work_reach_t reach, const std::function<void()>& work);
    // Waits until nothing is running or waiting, at most `limit`; false if something still is.
    bool wait_idle(std::chrono::milliseconds limit);

    // For running work only: a token it visits besides its own. Claims come before waiting work.
    void claim(CK_SLOT_ID slot) override;
    void give_back(CK_SLOT_ID slot) override;

private:
    struct job_t {
        work_reach_t reach;
        std::function<void()> run;
    };
    struct worker_t {
        semap_t wake{0};
        std::thread thread;
    };

    void work(worker_t* self);
    // An idle worker to wake once _lock is let go, taken off the idle list; null when a worker is
    // on its way already, when a new one was started instead, or while there are `max_workers`.
    worker_t* worker_for_new_work();
    // The first job that may start now, taken from the queue and counted as running; false if none.
    bool take_startable(job_t& job);
    void start(const job_t& job);
    void end(const job_t& job);
    void free_token(CK_SLOT_ID slot);
    bool idle() const { return _queue.empty() && _running == 0; }

    const std::size_t _max_workers;
    std::mutex _lock;
    std::condition_variable _state_changed;  // claims and wait_idle wait here
    std::deque<job_t> _queue;
    std::set<CK_SLOT_ID> _busy_tokens;     // held by running work or a claim; an idle token has no entry
    std::multiset<CK_SLOT_ID> _claims_waiting;
    std::size_t _running = 0;
    bool _module_running = false;
    bool _stopping = false;
    std::vector<std::unique_ptr<worker_t>> _workers;
    std::vector<worker_t*> _idle;  // waiting on their semaphores, the latest last
    std::size_t _waking = 0;       // woken or started, and not yet looking at the queue
};

#endif
