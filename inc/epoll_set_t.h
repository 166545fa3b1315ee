#ifndef EPOLL_SET_T_H
#define EPOLL_SET_T_H

#include "public_t.h"

#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <vector>

// What one wait found on one socket, as select would report it: readable (data, end of stream,
// error), writable (room to write, when asked for) and exceptional (urgent data).
struct socket_ready_t {
    SOCKET sock;
    bool readable;
    bool writable;
    bool exceptional;
};

// One loop's watched sockets as the kernel keeps them (epoll), and a wake-up with which another
// thread ends the loop's wait. Both descriptors are made and closed with the object. The watched
// set may be changed from any thread.
class epoll_set_t {
public:
    epoll_set_t();
    ~epoll_set_t();
    epoll_set_t(const epoll_set_t&) = delete;
    epoll_set_t& operator=(const epoll_set_t&) = delete;

    bool ok() const { return _epoll != -1 && _wake != -1; }
    // Watched for data and urgent data until modify says otherwise. False with errno on failure.
    bool add(SOCKET s);
    bool modify(SOCKET s, bool readable, bool writable);
    void remove(SOCKET s);
    // Waits up to timeout_ms, again after a signal unless `leaving` is set, and gives the ready
    // sockets (a wake-up is not one of them). Returns what epoll_wait counted, a wake-up included:
    // 0 when nothing came, -1 on an error.
    int wait(int timeout_ms, const std::atomic<bool>& leaving, std::vector<socket_ready_t>& ready);
    // Ends the current wait, or the next one (once: wakes that come together end one wait).
    bool wake();
    // Any thread: the next wait reports `s` readable, whatever the kernel says, and does not sleep.
    // For bytes a connection already holds in user space, of which no readiness event will tell.
    void mark_readable(SOCKET s);
    // Forgets the wake-ups not yet seen by a wait.
    void drain();
    // Whether the last wait was ended by a wake-up.
    bool woken() const { return _woken; }

private:
    int _epoll;
    int _wake;  // eventfd
    bool _woken = false;
    std::vector<epoll_event> _events;
    std::mutex _marked_lock;  // taken alone
    std::vector<SOCKET> _marked;
};

#endif
