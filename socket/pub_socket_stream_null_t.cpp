#include "pub_socket_stream_null_t.h"

#include "pub_log_t.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

constexpr auto tick_interval = std::chrono::milliseconds(1000);

}  // namespace

pub_socket_stream_null_t::pub_socket_stream_null_t(pub_socket_stream_t* stream)
    : _stream(stream),
      _read_sock_set(true),
      _except_sock_set(false),
      _select_timeout(stream->_select_timeout),
      _max_connect_count(stream->_max_connect_count),
      _serving(false)
{
}

pub_socket_stream_null_t::~pub_socket_stream_null_t()
{
    stop();
}

bool pub_socket_stream_null_t::add_socket(SOCKET s)
{
    std::lock_guard<locker_t> guard(_locker);
    if (!_serving || _read_sock_set.count() >= _max_connect_count)
        return false;
    if (!_epoll.add(s))
        return false;
    std::printf("pub_socket_stream_null_t::add_socket : add socket %d !\n", s);
    std::fflush(stdout);
    _read_sock_set.add(s);
    _except_sock_set.add(s);
    return true;
}

bool pub_socket_stream_null_t::set_interest(SOCKET s, bool readable, bool writable, bool read_now)
{
    std::lock_guard<locker_t> guard(_locker);
    if (!_read_sock_set.has(s) || !_epoll.modify(s, readable, writable))
        return false;
    if (read_now)
        _epoll.mark_readable(s);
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

void pub_socket_stream_null_t::stop()
{
    _leaving = true;
    if (!_epoll.wake())
        g_log.write(log_t::L_ERROR, "pub_socket_stream_null_t::stop error : wake : %s", last_error_text().c_str());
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
    if (_stream->_handler == nullptr || !_epoll.ok())
        return false;
    _leaving = false;
    _epoll.drain();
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
    _next_tick = std::chrono::steady_clock::now() + tick_interval;
    while (!_exit_sign && !_leaving) {
        std::vector<socket_ready_t> ready;
        const int result = _epoll.wait(_select_timeout, _exit_sign, ready);
        if (_exit_sign || _leaving)
            break;
        if (result < 0 && !drop_closed_sockets())
            break;
        serve(ready);
        tick_if_due();
    }
    on_clear();
    g_log.write(log_t::L_DEBUG, "pub_socket_stream_null_t::on_run : thread exit");
}

// A failed wait ends the loop, after the connections whose descriptors are gone have been ended.
bool pub_socket_stream_null_t::drop_closed_sockets()
{
    g_log.write(log_t::L_ERROR, "pub_socket_stream_null_t::on_run : error : select return a error : %s , break !",
                last_error_text().c_str());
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
void pub_socket_stream_null_t::serve(const std::vector<socket_ready_t>& ready)
{
    for (const socket_ready_t& r : ready) {
        if (watching(r.sock) && !serve_one(r))
            end_connection(r.sock);
    }
}

// False when the connection is to be ended.
bool pub_socket_stream_null_t::serve_one(const socket_ready_t& r)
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
    _epoll.remove(s);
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
