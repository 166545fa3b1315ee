#include "pub_socket_stream_null_t.h"

#include "pub_log_t.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

constexpr auto tick_interval = std::chrono::milliseconds(1000);
constexpr int events_per_wait = 64;

std::string error_text(int error)
{
    std::stringstream ostr;
    return get_error_string(ostr, error);
}

}  // namespace

pub_socket_stream_null_t::pub_socket_stream_null_t(pub_socket_stream_t* stream)
    : _handler(stream->_handler),
      _stream(stream),
      _read_sock_set(true),
      _except_sock_set(false),
      _select_timeout(stream->_select_timeout),
      _max_block_time(stream->_max_block_time),
      _max_connect_count(stream->_max_connect_count),
      _epoll(::epoll_create1(EPOLL_CLOEXEC)),
      _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      _serving(false)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = _wake;
    if (_epoll != -1 && _wake != -1)
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &e);
}

pub_socket_stream_null_t::~pub_socket_stream_null_t()
{
    stop();
    if (_wake != -1)
        ::close(_wake);
    if (_epoll != -1)
        ::close(_epoll);
}

bool pub_socket_stream_null_t::add_socket(SOCKET s)
{
    std::lock_guard<locker_t> guard(_locker);
    if (!_serving || _read_sock_set.count() >= _max_connect_count)
        return false;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLPRI;
    e.data.fd = s;
    if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, s, &e) != 0)
        return false;
    std::printf("pub_socket_stream_null_t::add_socket : add socket %d !\n", s);
    std::fflush(stdout);
    _read_sock_set.add(s);
    _except_sock_set.add(s);
    return true;
}

bool pub_socket_stream_null_t::set_interest(SOCKET s, epoll_event e)
{
    std::lock_guard<locker_t> guard(_locker);
    return _read_sock_set.has(s) && ::epoll_ctl(_epoll, EPOLL_CTL_MOD, s, &e) == 0;
}

bool pub_socket_stream_null_t::stop_socket(SOCKET s)
{
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::stop_socket : stop socket:%d .", s);
    ::shutdown(s, SHUT_RDWR);
    return true;
}

bool pub_socket_stream_null_t::stop_all()
{
    std::lock_guard<locker_t> guard(_locker);
    for (int i = 0; i < _read_sock_set.count(); ++i) {
        SOCKET s = _read_sock_set.get(i);
        g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::stop_all : stop socket:%d .", s);
        ::shutdown(s, SHUT_RDWR);
    }
    return true;
}

void pub_socket_stream_null_t::set_max_block_time(int time)
{
    _max_block_time = time;
}

void pub_socket_stream_null_t::stop()
{
    const std::uint64_t one = 1;
    if (_wake != -1 && ::write(_wake, &one, sizeof(one)) < 0 && errno != EAGAIN)
        g_log.write(log_t::L_ERROR, "pub_socket_stream_null_t::stop error : wake : %s", error_text(errno).c_str());
    pub_thread_t::stop();
}

int pub_socket_stream_null_t::count()
{
    std::lock_guard<locker_t> guard(_locker);
    return _read_sock_set.count();
}

// Takes sockets from the moment it is started: the main stream may accept before this thread runs.
bool pub_socket_stream_null_t::start(int priority)
{
    if (_handler == nullptr || _epoll == -1 || _wake == -1)
        return false;
    drain_wake();
    set_serving(true);
    if (pub_thread_t::start(priority))
        return true;
    set_serving(false);
    return false;
}

bool pub_socket_stream_null_t::on_init()
{
    return true;
}

void pub_socket_stream_null_t::set_serving(bool serving)
{
    std::lock_guard<locker_t> guard(_locker);
    _serving = serving;
}

bool pub_socket_stream_null_t::on_dest()
{
    stop_all();
    return true;
}

void pub_socket_stream_null_t::on_run()
{
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::on_run : loop in select ...");
    int block_time = 0;
    _next_tick = std::chrono::steady_clock::now() + tick_interval;
    while (!_exit_sign) {
        std::vector<ready_t> ready;
        const int result = wait_for_events(ready);
        if (_exit_sign)
            break;
        if (result < 0 && !drop_closed_sockets())
            break;
        const bool idle = result == 0 && count() > 0;
        block_time = idle ? block_time + 1 : 0;
        if (idle && block_time == _max_block_time)
            break;
        serve(ready);
        tick_if_due();
    }
    on_clear();
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::on_run : thread exit");
}

// Readiness as select would report it: readable (data, end of stream, error) and exceptional
// (urgent data). A wake-up only ends the wait.
int pub_socket_stream_null_t::wait_for_events(std::vector<ready_t>& ready)
{
    epoll_event events[events_per_wait];
    int result;
    do {
        result = ::epoll_wait(_epoll, events, events_per_wait, _select_timeout);
    } while (result < 0 && errno == EINTR && !_exit_sign);
    for (int i = 0; i < result; ++i) {
        if (events[i].data.fd == _wake) {
            drain_wake();
            continue;
        }
        const bool readable = events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR);
        const bool writable = events[i].events & EPOLLOUT;
        const bool exceptional = events[i].events & EPOLLPRI;
        ready.push_back(ready_t{events[i].data.fd, readable, writable, exceptional});
    }
    return result;
}

// A failed wait ends the loop, after the connections whose descriptors are gone have been ended.
bool pub_socket_stream_null_t::drop_closed_sockets()
{
    g_log.write(log_t::L_ERROR, "pub_socket_stream_null_t::on_run : error : select return a error : %s , break !",
                error_text(errno).c_str());
    for (SOCKET s : watched()) {
        struct stat status;
        if (::fstat(s, &status) == 0)
            continue;
        g_log.write(log_t::L_ERROR, "pub_socket_stream_null_t::on_run : error : fstat(%d) error !", s);
        _stream->on_disconnect(s);
        unwatch(s);
    }
    return false;
}

// _locker is not held while a hook runs: the hooks take the main stream's _data_locker.
void pub_socket_stream_null_t::serve(const std::vector<ready_t>& ready)
{
    for (const ready_t& r : ready) {
        if (watching(r.sock) && !serve_one(r))
            end_connection(r.sock);
    }
}

// False when the connection is to be ended.
bool pub_socket_stream_null_t::serve_one(const ready_t& r)
{
    if (r.readable && !_stream->on_recieve_data(r.sock)) {
        g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::on_run error :  on_recieve_data return false , continue !");
        return false;
    }
    if (r.writable && !_stream->on_writable(r.sock))
        return false;
    if (!r.readable && r.exceptional) {
        g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::on_run error :  except_set error , continue !");
        return false;
    }
    return true;
}

// The connections here keep the main stream's time limits: their handler is ticked as often.
void pub_socket_stream_null_t::tick_if_due()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < _next_tick)
        return;
    _next_tick = now + tick_interval;
    for (SOCKET s : watched()) {
        if (watching(s) && !_stream->on_tick(s))
            end_connection(s);
    }
}

void pub_socket_stream_null_t::end_connection(SOCKET s)
{
    _stream->on_disconnect(s);
    ::shutdown(s, SHUT_RDWR);
    unwatch(s);
}

// The read list owns the descriptor and closes it, once; the kernel forgets it first.
void pub_socket_stream_null_t::unwatch(SOCKET s)
{
    std::lock_guard<locker_t> guard(_locker);
    if (!_read_sock_set.has(s))
        return;
    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, s, nullptr);
    _read_sock_set.del(s);
    _except_sock_set.del(s);
}

bool pub_socket_stream_null_t::watching(SOCKET s)
{
    std::lock_guard<locker_t> guard(_locker);
    return _read_sock_set.has(s);
}

std::vector<SOCKET> pub_socket_stream_null_t::watched()
{
    std::lock_guard<locker_t> guard(_locker);
    std::vector<SOCKET> sockets;
    for (int i = 0; i < _read_sock_set.count(); ++i)
        sockets.push_back(_read_sock_set.get(i));
    return sockets;
}

void pub_socket_stream_null_t::drain_wake()
{
    std::uint64_t count = 0;
    while (::read(_wake, &count, sizeof(count)) > 0) {
    }
}

// No socket is taken from here on; each one left leaves through the main stream's hooks first,
// so every layer frees its part while the descriptor is still open.
bool pub_socket_stream_null_t::on_clear()
{
    set_serving(false);
    for (SOCKET s : watched()) {
        _stream->on_disconnect(s);
        unwatch(s);
    }
    return true;
}
