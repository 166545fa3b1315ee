#ifndef PUB_SYSNC_TOOLS_T_H
#define PUB_SYSNC_TOOLS_T_H

#include <pthread.h>
#include <semaphore.h>

// Non-recursive mutex. lock()/unlock() without a label also make it usable with std::lock_guard.
class locker_t {
public:
    locker_t();
    virtual ~locker_t();
    locker_t(const locker_t&) = delete;
    locker_t& operator=(const locker_t&) = delete;

    bool lock(const char* info = nullptr);
    bool unlock(const char* info = nullptr);
    // True when the lock was free and is now held.
    bool try_lock();
    bool enter(const char* info = nullptr);
    bool leave(const char* info = nullptr);

private:
    pthread_mutex_t mmutex;
};

// Counting semaphore with a timed wait.
class semap_t {
public:
    explicit semap_t(int value);
    virtual ~semap_t();
    semap_t(const semap_t&) = delete;
    semap_t& operator=(const semap_t&) = delete;

    // 0 when a unit was taken, -1 at the deadline (dwT milliseconds) or on failure.
    int wait(int dwT);
    // Waits as long as it takes for a unit.
    void wait();
    void release(int value);

private:
    sem_t msem;
};

// Resettable event (a flag, not a counter).
class event_t {
public:
    event_t();
    virtual ~event_t();
    event_t(const event_t&) = delete;
    event_t& operator=(const event_t&) = delete;

    void set_event();
    void reset();
    // ETIMEDOUT (110) when the event was already set (it is consumed), 0 when it was set while
    // waiting (it stays set), -1 after dwT milliseconds or on failure.
    int wait(int dwT);

private:
    pthread_cond_t mevent;
    pthread_mutex_t mmutex;
    bool isset;
};

#endif
