#ifndef PUB_THREAD_T_H
#define PUB_THREAD_T_H

#include "public_t.h"
#include "pub_sysnc_tools_t.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

enum thread_state { THREAD_STOP = 0, THREAD_RUNING = 1 };

// One operating-system thread that runs on_init, on_run and on_dest of the derived class.
// on_run must return soon after _exit_sign is set (check it at least once per wait of <= 1 s).
class pub_thread_t {
public:
    pub_thread_t();
    virtual ~pub_thread_t();
    pub_thread_t(const pub_thread_t&) = delete;
    pub_thread_t& operator=(const pub_thread_t&) = delete;

    virtual bool start(int nPriority = 0);
    virtual void stop();
    virtual bool pause();
    virtual bool resume();

protected:
    virtual void on_run() = 0;
    virtual bool on_init() = 0;
    virtual bool on_dest() = 0;

public:
    pthread_t get_id() const;
    thread_state get_state() const;
    // A thread was started and has not finished its body yet.
    bool running() const;
    bool wait(DWORD dwT = 0xFFFFFF);
    void reset();
    // An exception escaping a hook ends the process (programming error).
    static void* thraed_proc(void* param) noexcept;

protected:
    std::atomic<pthread_t> _id;  // 0 while no thread is attached; joined under _join_locker
    std::atomic<bool> _exit_sign;
    event_t _stop_event;
    std::atomic<thread_state> _state;
    locker_t _locker;

private:
    void join_attached();

    std::mutex _join_locker;
    std::atomic<bool> _finished;  // set by reset(): the attached thread has run its body
};

#endif
