#ifndef PUB_SOCKET_STREAM_T_H
#define PUB_SOCKET_STREAM_T_H

#include "epoll_set_t.h"
#include "pub_settings.h"
#include "public_t.h"
#include "pub_sysnc_tools_t.h"
#include "pub_thread_t.h"

#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class pub_socket_handler_t;
class pub_socket_stream_null_t;

// Descriptors in the order they were added. A list that owns its descriptors shuts down and
// closes them when they leave it; a list that does not own them (the exception list that mirrors
// the read list) only forgets them, so each descriptor is closed exactly once.
class fd_set_t {
public:
    explicit fd_set_t(bool owns_sockets = true);
    ~fd_set_t();
    fd_set_t(const fd_set_t&) = delete;
    fd_set_t& operator=(const fd_set_t&) = delete;

    void add(SOCKET s);
    void del(SOCKET s);
    // Removes s without closing it: for a descriptor that is already closed.
    void forget(SOCKET s);
    void clear();
    // Never writes a descriptor that does not fit a select set (>= FD_SETSIZE).
    void copy(fd_set* fs) const;
    SOCKET get(int i) const;
    int count() const;
    int maxfd() const;
    bool has(SOCKET s) const;

private:
    std::vector<int> fd_array;
    int fd_max;
    bool _owns_sockets;
    std::vector<bool> _present;  // by descriptor number, so that has() walks nothing
};

// The socket layer's record of one connection.
// Made in pub_socket_stream_t::on_connect; freed with its network_data_t.
struct socket_data_t {
    int _sock = -1;
    socket_addr_t _local_addr;  // getsockname
    socket_addr_t _peer_addr;   // the address given to the connect hook
};

// Context record of one watched socket; each layer hangs its own state on it and frees it itself:
// the stream owns _sock (null for the listening socket), the HTTP layer _http, the TLS layer _ssl.
// Made in pub_socket_stream_t::create_record; freed in network_datas_t::release.
struct network_data_t {
    network_data_t() = default;
    ~network_data_t();
    network_data_t(const network_data_t&) = delete;
    network_data_t& operator=(const network_data_t&) = delete;

    socket_data_t* _sock = nullptr;
    void* _http = nullptr;
    void* _ssl = nullptr;
};

// The connection table: descriptor -> record. It owns its records (the stream inserts them).
class network_datas_t : public std::map<int, network_data_t*> {
public:
    network_datas_t() = default;
    ~network_datas_t();
    network_datas_t(const network_datas_t&) = delete;
    network_datas_t& operator=(const network_datas_t&) = delete;

    // The one way a record leaves the table: deleted and erased. Returns the next entry.
    iterator release(iterator it);
};

// The event loop: one thread watches the listening socket and the connections and calls the
// socket handler for each event, holding _data_locker around every handler call. The kernel keeps
// the watched set (epoll), so a pass costs what its ready sockets cost, however many sit idle. A
// listening stream with overflow streams (TOKENBRIDGE_OVERFLOW_STREAMS) hands each connection beyond
// its own _max_connect_count to the first of them with room; their threads call the same hooks.
// The stream and its handler may be destroyed in either order: the one that goes first unlinks
// itself from the other, and connection records still held when the stream goes are released
// through the handler's on_disconnect while it is there.
class pub_socket_stream_t : public pub_thread_t {
public:
    explicit pub_socket_stream_t(const settings_t& settings = settings_t());
    ~pub_socket_stream_t() override;

    // Also the handler of the overflow streams.
    void init(pub_socket_handler_t* handler);
    void set_max_block_time(int time);
    // -1 on failure, with errno telling why.
    SOCKET listen_on(const socket_addr_t& addr);
    // Serves a socket that already listens (one handed over by a service manager) as listen_on
    // serves the one it makes. Returns the listening socket.
    SOCKET use_listen_socket(SOCKET s);
    SOCKET connect(const socket_addr_t& addr, int recv_timeout);
    bool stop_listen();
    bool start(int priority = 0) override;
    // Wakes the loop so that it leaves at once, then waits for it.
    void stop() override;
    // Any thread may end a connection this way; the loop then removes and closes it.
    bool stop_socket(SOCKET s);
    // What the loop watches a connection for: its requests (readable) and room to write
    // (writable, reported through the handler's on_writable). Any thread holding _data_locker may
    // change it, for a connection of this stream or of one of its overflow streams. False when
    // the connection is watched by none of them. With `read_now` the loop serves the connection as
    // readable at its next pass, for bytes the handler holds already (no event would announce them).
    bool set_interest(SOCKET s, bool readable, bool writable, bool read_now = false);
    // Any thread: `job` runs soon on the stream's thread, under _data_locker, woken through the
    // loop's wake-up (one eventfd write). Jobs still waiting when the stream stops are dropped.
    void post(std::function<void()> job);
    // Any thread but the stream's: runs `job` at once on the calling thread when _data_locker is
    // free and the stream is not leaving, else posts it. Saves the stream's thread a wake-up and
    // a switch for each reply made elsewhere.
    void run_or_post(std::function<void()> job);
    // Asked on the stream's thread right after each accept, before the handler sees the
    // connection: false closes it. Set before the stream starts.
    void set_accept_check(std::function<bool(SOCKET)> check);
    bool stop_all();

protected:
    void on_run() override;
    bool on_init() override;
    bool on_dest() override;

public:
    virtual bool on_clear();
    virtual bool on_listen(SOCKET s);
    virtual bool on_connect(SOCKET s, bool is_accept, const socket_addr_t& addr);
    virtual bool on_disconnect(SOCKET s);
    virtual bool on_exception(SOCKET s);
    virtual bool on_recieve_data(SOCKET s);
    virtual bool on_writable(SOCKET s);
    // About once per second for every connection; false ends that connection.
    virtual bool on_tick(SOCKET s);

    pub_socket_handler_t* _handler;
    SOCKET _listen_sock;
    fd_set_t _read_sock_set;
    fd_set_t _except_sock_set;
    int _max_listen_socket;
    int _select_timeout;
    int _max_block_time;
    int _max_connect_count;
    std::vector<std::unique_ptr<pub_socket_stream_null_t>> _nulls;  // overflow streams, owned
    network_datas_t _datas;
    locker_t _data_locker;
    socket_addr_t _bind_addr;
    bool _need_bind;

private:
    enum class pass_t { go_on, leave };

    pass_t run_pass(int& block_time);
    void run_posted();
    int wait_for_events(std::vector<socket_ready_t>& ready);
    bool drop_if_closed(SOCKET s);
    void drop_reused(SOCKET s);
    void read_if_held(SOCKET s);
    pass_t drop_closed_sockets();
    void serve_connections(const std::vector<socket_ready_t>& ready);
    bool serve_connection(const socket_ready_t& r);
    pass_t serve_listen_socket(const std::vector<socket_ready_t>& ready);
    bool accept_connection();
    bool hand_to_overflow(SOCKET s);
    void start_overflow();
    void stop_overflow();
    void tick_if_due();
    void end_connection(SOCKET s);
    bool watch(SOCKET s);
    void unwatch(SOCKET s);
    void forget(SOCKET s);
    void release_records();
    void release_all();
    void release_record(SOCKET s);
    pub_socket_handler_t& handler() const;
    network_data_t* find_record(SOCKET s) const;
    network_data_t* create_record(SOCKET s);

    std::chrono::steady_clock::time_point _next_tick;
    epoll_set_t _epoll;  // the watched sockets; stop() and post() wake its wait
    std::atomic<bool> _leaving{false};  // set by stop() before it wakes the loop
    std::atomic<bool> _asleep{false};   // the loop waits, or is about to: post() wakes it
    std::atomic<bool> _has_posted{false};  // set after a job joins _posted; the loop looks only then
    std::mutex _posted_lock;  // taken alone, never around a job
    std::vector<std::function<void()>> _posted;
    std::function<bool(SOCKET)> _accept_check;  // none: every connection goes on
};

#endif
