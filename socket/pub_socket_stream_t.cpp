#include "pub_socket_stream_t.h"

#include "pub_log_t.h"
#include "pub_require.h"
#include "pub_settings.h"
#include "pub_socket_handler_t.h"
#include "pub_socket_stream_null_t.h"

#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

constexpr auto tick_interval = std::chrono::milliseconds(1000);

void close_socket(SOCKET s)
{
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

unsigned low_bits(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// Logs why a socket could not listen and closes it; errno stays what the failed call left, so
// that the caller can tell the user.
SOCKET give_up_listen(SOCKET s, const std::string& message)
{
    const int error = errno;
    g_log.write(log_t::L_ERROR, "%s", message.c_str());
    ::close(s);
    errno = error;
    return -1;
}

void set_option(SOCKET s, int level, int name, int value)
{
    ::setsockopt(s, level, name, &value, sizeof(value));
}

}  // namespace

// ---------------------------------------------------------------- fd_set_t

fd_set_t::fd_set_t(bool owns_sockets) : fd_max(0), _owns_sockets(owns_sockets)
{
}

fd_set_t::~fd_set_t()
{
    clear();
}

void fd_set_t::add(SOCKET s)
{
    fd_array.push_back(s);
    fd_max = std::max(fd_max, s);
    if (s < 0)
        return;
    if (static_cast<size_t>(s) >= _present.size())
        _present.resize(static_cast<size_t>(s) + 1);
    _present[static_cast<size_t>(s)] = true;
}

void fd_set_t::del(SOCKET s)
{
    if (!has(s))
        return;
    if (_owns_sockets)
        close_socket(s);
    forget(s);
}

void fd_set_t::forget(SOCKET s)
{
    auto it = std::find(fd_array.begin(), fd_array.end(), s);
    if (it == fd_array.end())
        return;
    fd_array.erase(it);
    // A descriptor added twice stays present until its last copy leaves.
    if (s >= 0 && std::find(fd_array.begin(), fd_array.end(), s) == fd_array.end())
        _present[static_cast<size_t>(s)] = false;
}

void fd_set_t::clear()
{
    if (_owns_sockets) {
        for (int s : fd_array)
            close_socket(s);
    }
    fd_array.clear();
    fd_max = 0;
    _present.clear();
}

void fd_set_t::copy(fd_set* fs) const
{
    FD_ZERO(fs);
    for (int s : fd_array) {
        if (s >= 0 && s < FD_SETSIZE)
            FD_SET(s, fs);
    }
}

SOCKET fd_set_t::get(int i) const
{
    return fd_array[static_cast<size_t>(i)];
}

int fd_set_t::count() const
{
    return static_cast<int>(fd_array.size());
}

int fd_set_t::maxfd() const
{
    return fd_max;
}

bool fd_set_t::has(SOCKET s) const
{
    if (s < 0)
        return std::find(fd_array.begin(), fd_array.end(), s) != fd_array.end();
    return static_cast<size_t>(s) < _present.size() && _present[static_cast<size_t>(s)];
}

// ---------------------------------------------------------------- records

network_data_t::~network_data_t()
{
    delete _sock;
}

network_datas_t::~network_datas_t()
{
    for (auto it = begin(); it != end();)
        it = release(it);
}

network_datas_t::iterator network_datas_t::release(iterator it)
{
    delete it->second;
    return erase(it);
}

// ---------------------------------------------------------------- stream set-up

pub_socket_stream_t::pub_socket_stream_t(const settings_t& settings)
    : _handler(nullptr),
      _listen_sock(-1),
      _read_sock_set(true),
      _except_sock_set(false),
      _max_listen_socket(0),
      _select_timeout(1000),
      _max_block_time(0),
      _max_connect_count(static_cast<int>(settings.number(setting_id::max_connections))),
      _bind_addr("0.0.0.0", 23233),
      _need_bind(false)
{
    const long overflow = settings.number(setting_id::overflow_streams);
    for (long i = 0; i < overflow; ++i)
        _nulls.push_back(std::make_unique<pub_socket_stream_null_t>(this));
    // Each stream's worth of sockets plus headroom.
    _max_listen_socket = static_cast<int>((overflow + 1) * _max_connect_count + 10);
}

// Records still in the table (a client connection of a stream that never ran) leave through the
// handler like any other, so each layer frees its part; a handler that outlives the stream forgets it.
pub_socket_stream_t::~pub_socket_stream_t()
{
    stop();
    stop_overflow();
    release_records();
    if (_handler != nullptr && _handler->_stream == this)
        _handler->_stream = nullptr;
}

void pub_socket_stream_t::stop()
{
    _leaving = true;
    if (!_epoll.wake())
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::stop error : wake : %s", last_error_text().c_str());
    pub_thread_t::stop();
}

// A wake-up left from an earlier stop would end the new run at once.
bool pub_socket_stream_t::start(int priority)
{
    _leaving = false;
    _epoll.drain();
    return pub_thread_t::start(priority);
}

void pub_socket_stream_t::init(pub_socket_handler_t* handler)
{
    _handler = handler;
    _handler->_stream = this;
}

void pub_socket_stream_t::set_max_block_time(int time)
{
    _max_block_time = time;
}

SOCKET pub_socket_stream_t::listen_on(const socket_addr_t& addr)
{
    if (_listen_sock != -1 && _listen_sock != 0)
        return _listen_sock;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        const int error = errno;
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::listen_on error : ::socket() error : %s !",
                    last_error_text().c_str());
        errno = error;
        return -1;
    }
    int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return give_up_listen(s, "pub_socket_stream_t::listen_on() error : ::setsockopt() error : " + last_error_text());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) != 0)
        return give_up_listen(s, "pub_socket_stream_t::listen_on() error : ::bind(" + addr.str_ip() +
                                     "::" + std::to_string(addr.port()) + ") error : " + last_error_text());
    if (::listen(s, _max_listen_socket) != 0)
        return give_up_listen(s, "pub_socket_stream_t::listen_on() error : ::listen() error : " + last_error_text());
    return use_listen_socket(s);
}

SOCKET pub_socket_stream_t::use_listen_socket(SOCKET s)
{
    if (_listen_sock != -1 && _listen_sock != 0)
        return _listen_sock;
    socket_addr_t addr;
    socklen_t length = sizeof(sockaddr_in);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_t::listen_on() : create socket:%d , listening on %s:%d...", s,
                addr.str_ip().c_str(), addr.port());
    _listen_sock = s;
    on_listen(s);
    if (!watch(s)) {
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::listen_on() error : ::epoll_ctl() error : %s",
                    last_error_text().c_str());
        _listen_sock = -1;
        release_record(s);
        ::close(s);
        return -1;
    }
    return s;
}

SOCKET pub_socket_stream_t::connect(const socket_addr_t& addr, int recv_timeout)
{
    _max_block_time = recv_timeout / 1000;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::connect error 1 : ::socket error : %s",
                    last_error_text().c_str());
        return -1;
    }
    if (_need_bind && ::bind(s, reinterpret_cast<const sockaddr*>(&_bind_addr), sizeof(sockaddr_in)) != 0) {
        std::string error = last_error_text();
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::connect() error : ::bind(%s::%d) error : %s",
                    _bind_addr.str_ip().c_str(), _bind_addr.port(), error.c_str());
    }
    set_option(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (recv_timeout != 0xFFFF) {
        set_option(s, IPPROTO_TCP, TCP_KEEPIDLE, 10);
        set_option(s, IPPROTO_TCP, TCP_KEEPINTVL, 10);
        set_option(s, IPPROTO_TCP, TCP_KEEPCNT, recv_timeout / 10 + 1);
    }
    set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) != 0) {
        std::string error = last_error_text();
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::connect error 2 : ::connect(%s,%d) error : %s",
                    addr.str_ip().c_str(), addr.port(), error.c_str());
        ::close(s);
        return -1;
    }
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_t::connect : create a connect:%d with %s:%d", s,
                addr.str_ip().c_str(), addr.port());
    on_connect(s, false, addr);
    if (!watch(s)) {
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::connect error 3 : ::epoll_ctl error : %s",
                    last_error_text().c_str());
        on_disconnect(s);
        close_socket(s);
        return -1;
    }
    return s;
}

bool pub_socket_stream_t::stop_listen()
{
    if (_listen_sock == 0 || _listen_sock == -1)
        return false;
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_t::stop_listen : stop listen:%d .", _listen_sock);
    ::shutdown(_listen_sock, SHUT_RDWR);
    _listen_sock = -1;
    release_all();
    return true;
}

bool pub_socket_stream_t::stop_socket(SOCKET s)
{
    g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::stop_socket : stop socket:%d .", s, s);
    ::shutdown(s, SHUT_RDWR);
    return true;
}

bool pub_socket_stream_t::set_interest(SOCKET s, bool readable, bool writable, bool read_now)
{
    if (_epoll.modify(s, readable, writable)) {
        if (read_now)
            _epoll.mark_readable(s);
        return true;
    }
    for (auto& null : _nulls) {
        if (null->set_interest(s, readable, writable, read_now))
            return true;
    }
    return false;
}

// The loop is woken only when it sleeps, or is about to: while it is awake it looks at the jobs
// after each pass anyway, so a busy loop takes replies without a system call for each.
void pub_socket_stream_t::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> guard(_posted_lock);
        _posted.push_back(std::move(job));
    }
    _has_posted = true;
    if (_asleep.exchange(false) && !_epoll.wake())
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::post error : wake : %s", last_error_text().c_str());
}

void pub_socket_stream_t::run_or_post(std::function<void()> job)
{
    if (_leaving || !_data_locker.try_lock()) {
        post(std::move(job));
        return;
    }
    std::lock_guard<locker_t> guard(_data_locker, std::adopt_lock);
    job();
}

void pub_socket_stream_t::set_accept_check(std::function<bool(SOCKET)> check)
{
    _accept_check = std::move(check);
}

// Asleep is said before the jobs are looked at: a job posted after the look sees it and wakes
// the wait, one posted before it makes the wait return at once.
int pub_socket_stream_t::wait_for_events(std::vector<socket_ready_t>& ready)
{
    _asleep = true;
    const int result = _epoll.wait(_has_posted ? 0 : _select_timeout, _exit_sign, ready);
    _asleep = false;
    return result;
}

void pub_socket_stream_t::run_posted()
{
    if (!_has_posted.exchange(false))
        return;
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> guard(_posted_lock);
        jobs.swap(_posted);
    }
    if (jobs.empty())
        return;
    std::lock_guard<locker_t> guard(_data_locker);
    for (auto& job : jobs)
        job();
}

bool pub_socket_stream_t::stop_all()
{
    for (auto& null : _nulls)
        null->stop_all();
    for (int i = 0; i < _read_sock_set.count(); ++i) {
        SOCKET s = _read_sock_set.get(i);
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::stop_all : stop socket:%d .", s, s);
        ::shutdown(s, SHUT_RDWR);
    }
    release_all();
    return true;
}

// ---------------------------------------------------------------- thread body

bool pub_socket_stream_t::on_init()
{
    if (_handler == nullptr)
        return false;
    if (_listen_sock == -1 && _read_sock_set.count() == 0)
        return false;
    start_overflow();
    return true;
}

// The overflow streams end their connections first, while the records are all still here.
bool pub_socket_stream_t::on_dest()
{
    stop_overflow();
    stop_listen();
    stop_all();
    return true;
}

void pub_socket_stream_t::on_run()
{
    int block_time = 0;
    _next_tick = std::chrono::steady_clock::now() + tick_interval;
    while (_read_sock_set.count() > 0) {
        if (run_pass(block_time) == pass_t::leave)
            break;
        tick_if_due();
    }
    on_clear();
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_t::on_run : thread exit");
}

pub_socket_stream_t::pass_t pub_socket_stream_t::run_pass(int& block_time)
{
    std::vector<socket_ready_t> ready;
    int result = wait_for_events(ready);
    if (_exit_sign || _leaving)
        return pass_t::leave;
    run_posted();
    if (_leaving)
        return pass_t::leave;
    if (result == 0) {
        ++block_time;
        return block_time == _max_block_time ? pass_t::leave : pass_t::go_on;
    }
    block_time = 0;
    if (result < 0)
        return drop_closed_sockets();
    serve_connections(ready);
    return serve_listen_socket(ready);
}

// A failed wait is survived when closed descriptors explain it: they are dropped.
pub_socket_stream_t::pass_t pub_socket_stream_t::drop_closed_sockets()
{
    std::string error = last_error_text();
    std::vector<SOCKET> watched;
    for (int i = 0; i < _read_sock_set.count(); ++i)
        watched.push_back(_read_sock_set.get(i));
    bool dropped = false;
    for (SOCKET s : watched) {
        if (_read_sock_set.has(s) && drop_if_closed(s))
            dropped = true;
    }
    if (dropped)
        return pass_t::go_on;
    g_log.write(log_t::L_ERROR, "pub_socket_stream_t::on_run : error : select return a error : %s , break !",
                error.c_str());
    return pass_t::leave;
}

void pub_socket_stream_t::serve_connections(const std::vector<socket_ready_t>& ready)
{
    for (const socket_ready_t& r : ready) {
        if (r.sock == _listen_sock || !_read_sock_set.has(r.sock))
            continue;
        if (!serve_connection(r))
            end_connection(r.sock);
    }
}

// False when the connection is to be ended.
bool pub_socket_stream_t::serve_connection(const socket_ready_t& r)
{
    if (r.readable && !on_recieve_data(r.sock)) {
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run error :  on_recieve_data return false , continue !",
                    r.sock);
        return false;
    }
    if (r.writable && !on_writable(r.sock))
        return false;
    if (r.exceptional) {
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run error :  except_set error , continue !", r.sock);
        return false;
    }
    return true;
}

pub_socket_stream_t::pass_t pub_socket_stream_t::serve_listen_socket(const std::vector<socket_ready_t>& ready)
{
    if (_listen_sock == -1)
        return pass_t::go_on;
    auto it = std::find_if(ready.begin(), ready.end(), [this](const socket_ready_t& r) { return r.sock == _listen_sock; });
    if (it == ready.end())
        return pass_t::go_on;
    if (it->readable && !accept_connection())
        return pass_t::go_on;
    if (it->exceptional) {
        g_log.write(log_t::L_ERROR, "pub_socket_stream_t::on_run error : listen socket has exception : %s , break !",
                    last_error_text().c_str());
        return pass_t::leave;
    }
    return pass_t::go_on;
}

// True when the new connection is now watched; false when it was refused (and closed).
bool pub_socket_stream_t::accept_connection()
{
    socket_addr_t peer;
    socklen_t length = sizeof(sockaddr_in);
    SOCKET s = ::accept(_listen_sock, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s < 0) {
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run error : accept error : %s , continue !", -1,
                    last_error_text().c_str());
        return false;
    }
    if (_accept_check && !_accept_check(s)) {
        close_socket(s);
        return false;
    }
    // Replies go out at once instead of waiting for the peer's delayed acknowledgement of the
    // previous write (handshake tickets, one reply after another).
    set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
    g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run : create a connect with %s:%d", s,
                peer.str_ip().c_str(), peer.port());
    drop_reused(s);
    if (_read_sock_set.count() >= _max_listen_socket) {
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run error : connect is full , close it , continue !", s);
        close_socket(s);
        return false;
    }
    if (!on_connect(s, true, peer)) {
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run error : on_connect return false , close it , continue !",
                    s);
        // The handler refused the connection and kept nothing on its record.
        release_record(s);
        close_socket(s);
        return false;
    }
    if (_read_sock_set.count() < _max_connect_count) {
        if (watch(s)) {
            read_if_held(s);
            return true;
        }
        g_log.write(log_t::L_ERROR, "%d::pub_socket_stream_t::on_run error : ::epoll_ctl error : %s , close it , continue !",
                    s, last_error_text().c_str());
    } else {
        if (hand_to_overflow(s)) {
            read_if_held(s);
            return true;
        }
        std::printf("pub_socket_stream_t::on_run error : all is full , close it , continue !");
        std::fflush(stdout);
    }
    on_disconnect(s);
    close_socket(s);
    return false;
}

// A handshake may end within on_connect, when the client's last handshake bytes came quickly, and
// what came with them (its first request) is then held by the handler: no event would announce it.
void pub_socket_stream_t::read_if_held(SOCKET s)
{
    bool held = false;
    {
        std::lock_guard<locker_t> guard(_data_locker);
        network_data_t* record = find_record(s);
        held = record != nullptr && handler()._pending(s, record) > 0;
    }
    if (held)
        set_interest(s, true, false, true);
}

bool pub_socket_stream_t::hand_to_overflow(SOCKET s)
{
    for (auto& null : _nulls) {
        if (null->add_socket(s))
            return true;
    }
    return false;
}

// Only a listening stream takes more connections than its own; a client stream never starts them.
void pub_socket_stream_t::start_overflow()
{
    if (_listen_sock == -1)
        return;
    for (auto& null : _nulls) {
        if (!null->start())
            g_log.write(log_t::L_ERROR, "pub_socket_stream_t::on_init error : an overflow stream did not start !");
    }
}

void pub_socket_stream_t::stop_overflow()
{
    for (auto& null : _nulls)
        null->stop();
}

void pub_socket_stream_t::tick_if_due()
{
    auto now = std::chrono::steady_clock::now();
    if (now < _next_tick)
        return;
    _next_tick = now + tick_interval;
    std::vector<SOCKET> connections;
    for (int i = 0; i < _read_sock_set.count(); ++i) {
        if (_read_sock_set.get(i) != _listen_sock)
            connections.push_back(_read_sock_set.get(i));
    }
    for (SOCKET s : connections) {
        if (!_read_sock_set.has(s))
            continue;
        if (on_tick(s)) {
            drop_if_closed(s);
            continue;
        }
        g_log.write(log_t::L_DEBUG, "%d::pub_socket_stream_t::on_run error :  on_tick return false , continue !", s);
        end_connection(s);
    }
}

void pub_socket_stream_t::end_connection(SOCKET s)
{
    on_disconnect(s);
    ::shutdown(s, SHUT_RDWR);
    unwatch(s);
}

bool pub_socket_stream_t::watch(SOCKET s)
{
    if (!_epoll.add(s))
        return false;
    _read_sock_set.add(s);
    _except_sock_set.add(s);
    return true;
}

// The read list owns the descriptor and closes it; the exception list only forgets it.
void pub_socket_stream_t::unwatch(SOCKET s)
{
    _epoll.remove(s);
    _read_sock_set.del(s);
    _except_sock_set.del(s);
}

// For a descriptor already closed: its number may belong to someone else by now.
void pub_socket_stream_t::forget(SOCKET s)
{
    _read_sock_set.forget(s);
    _except_sock_set.forget(s);
}

// A handler that closed its connection's descriptor itself: the kernel has stopped watching it
// silently, so the connection ends here, without a second close. Asked once per tick, not per
// event: a closed descriptor brings no more events.
bool pub_socket_stream_t::drop_if_closed(SOCKET s)
{
    if (::fcntl(s, F_GETFD) != -1 || errno != EBADF)
        return false;
    on_disconnect(s);
    forget(s);
    return true;
}

// The kernel hands out a number still on the list only when its descriptor was closed behind
// the loop's back before the tick found it: that connection ends first, without a close.
void pub_socket_stream_t::drop_reused(SOCKET s)
{
    if (!_read_sock_set.has(s))
        return;
    on_disconnect(s);
    forget(s);
}

// Connections leave through on_disconnect so that every layer frees its part of the record;
// the listening socket's record carries nothing but the stream's own allocation.
void pub_socket_stream_t::release_records()
{
    std::vector<SOCKET> connections;
    {
        std::lock_guard<locker_t> guard(_data_locker);
        for (const auto& entry : _datas) {
            if (entry.second->_sock != nullptr)
                connections.push_back(entry.first);
        }
    }
    if (_handler != nullptr) {
        for (SOCKET s : connections)
            on_disconnect(s);
    }
    std::lock_guard<locker_t> guard(_data_locker);
    for (auto it = _datas.begin(); it != _datas.end();)
        it = _datas.release(it);
}

// The records leave first: a handler may still use its connection's descriptor on the way out.
void pub_socket_stream_t::release_all()
{
    release_records();
    for (int i = 0; i < _read_sock_set.count(); ++i)
        _epoll.remove(_read_sock_set.get(i));
    _read_sock_set.clear();
    _except_sock_set.clear();
}

void pub_socket_stream_t::release_record(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    auto it = _datas.find(s);
    if (it != _datas.end())
        _datas.release(it);
}

// ---------------------------------------------------------------- hooks

pub_socket_handler_t& pub_socket_stream_t::handler() const
{
    PUB_REQUIRE(_handler != nullptr);  // init() was called
    return *_handler;
}

network_data_t* pub_socket_stream_t::find_record(SOCKET s) const
{
    auto it = _datas.find(s);
    return it == _datas.end() ? nullptr : it->second;
}

network_data_t* pub_socket_stream_t::create_record(SOCKET s)
{
    auto record = std::make_unique<network_data_t>();
    auto left = _datas.find(s);
    if (left != _datas.end())
        _datas.release(left);  // a record left behind under a reused descriptor number
    _datas.emplace(s, record.get());
    return record.release();
}

bool pub_socket_stream_t::on_clear()
{
    release_all();
    _listen_sock = -1;
    return true;
}

bool pub_socket_stream_t::on_listen(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    network_data_t* record = create_record(s);
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_t::on_listen : create network data:%08X !", low_bits(record));
    return handler().on_listen(s, record);
}

bool pub_socket_stream_t::on_connect(SOCKET s, bool is_accept, const socket_addr_t& addr)
{
    std::lock_guard<locker_t> guard(_data_locker);
    network_data_t* record = create_record(s);
    record->_sock = new socket_data_t;
    record->_sock->_sock = s;
    record->_sock->_peer_addr = addr;
    socklen_t length = sizeof(sockaddr_in);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&record->_sock->_local_addr), &length);
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_t::on_connect : create network data:%08X, sock data:%08X !",
                low_bits(record), low_bits(record->_sock));
    return handler().on_connect(s, is_accept, addr, record);
}

bool pub_socket_stream_t::on_disconnect(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    auto it = _datas.find(s);
    if (it == _datas.end())
        return false;
    network_data_t* record = it->second;
    bool result = handler().on_disconnect(s, record);
    if (record->_sock != nullptr)
        g_log.write(log_t::L_DEBUG, "%d pub_socket_stream_t::on_disconnect : delete sock", s);
    g_log.write(log_t::L_DEBUG, "%d pub_socket_stream_t::on_disconnect : delete network_data", s);
    _datas.release(it);
    return result;
}

bool pub_socket_stream_t::on_exception(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    return handler().on_exception(s, find_record(s));
}

// A connection whose record has gone (the stream released it) is ended.
bool pub_socket_stream_t::on_recieve_data(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    network_data_t* record = find_record(s);
    return record != nullptr && handler().on_recieve_data(s, record);
}

bool pub_socket_stream_t::on_writable(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    network_data_t* record = find_record(s);
    return record != nullptr && handler().on_writable(s, record);
}

bool pub_socket_stream_t::on_tick(SOCKET s)
{
    std::lock_guard<locker_t> guard(_data_locker);
    return handler().on_tick(s, find_record(s));
}
