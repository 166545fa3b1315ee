#ifndef PUB_SOCKET_STREAM_NULL_T_H
#define PUB_SOCKET_STREAM_NULL_T_H

#include "public_t.h"
#include "pub_socket_stream_t.h"
#include "pub_sysnc_tools_t.h"
#include "pub_thread_t.h"

#include <atomic>
#include <chrono>
#include <vector>

// An overflow stream: a thread of a listening stream's own that watches a further set of that
// stream's accepted connections and reports their events to the stream's hooks, so that one
// handler and one connection table serve every connection. The kernel keeps the watched set
// (epoll), so a socket added from the main stream's thread is watched at once, and an overflow
// stream without sockets sleeps in the kernel until one arrives or it is stopped.
// Lock order: _locker is never held while a hook of the main stream (and so _data_locker) runs.
class pub_socket_stream_null_t : public pub_thread_t {
public:
    explicit pub_socket_stream_null_t(pub_socket_stream_t* stream);
    ~pub_socket_stream_null_t() override;

    // From the main stream's thread after on_connect; false when full (or not serving).
    bool add_socket(SOCKET s);
    // Changes what a watched socket is watched for; false when it is not watched here.
    bool set_interest(SOCKET s, bool readable, bool writable, bool read_now = false);
    // Shuts every watched socket down; the loop then ends each connection as its peer's end shows.
    bool stop_all();
    bool start(int priority = 0) override;
    // Wakes the loop so that it leaves at once.
    void stop() override;
    int count();

protected:
    void on_run() override;
    bool on_init() override;
    bool on_dest() override;

public:
    // Ends every connection still watched through the main stream's on_disconnect and closes it.
    virtual bool on_clear();

    pub_socket_stream_t* _stream;    // the owner, whose hooks serve the connections
    fd_set_t _read_sock_set;
    fd_set_t _except_sock_set;
    int _select_timeout;
    int _max_connect_count;
    locker_t _locker;  // guards both sets and the watched set of _epoll

private:
    bool drop_closed_sockets();
    void serve(const std::vector<socket_ready_t>& ready);
    bool serve_one(const socket_ready_t& r);
    void tick_if_due();
    void end_connection(SOCKET s);
    void unwatch(SOCKET s);
    bool watching(SOCKET s);
    std::vector<SOCKET> watched();
    void set_serving(bool serving);

    epoll_set_t _epoll;  // the watched sockets; stop() wakes its wait
    std::atomic<bool> _leaving{false};  // set by stop() before its wake-up
    bool _serving;  // under _locker: the loop runs and takes sockets
    std::chrono::steady_clock::time_point _next_tick;
};

#endif
