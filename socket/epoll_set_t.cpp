#include "epoll_set_t.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

constexpr int events_per_wait = 64;

epoll_event watching(SOCKET s, std::uint32_t events)
{
    epoll_event e{};
    e.events = events;
    e.data.fd = s;
    return e;
}

}  // namespace

epoll_set_t::epoll_set_t()
    : _epoll(::epoll_create1(EPOLL_CLOEXEC)), _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), _events(events_per_wait)
{
    // Edge-triggered: each wake-up ends one wait, and nobody has to read the counter back.
    epoll_event e = watching(_wake, EPOLLIN | EPOLLET);
    if (ok())
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &e);
}

epoll_set_t::~epoll_set_t()
{
    if (_wake != -1)
        ::close(_wake);
    if (_epoll != -1)
        ::close(_epoll);
}

bool epoll_set_t::add(SOCKET s)
{
    epoll_event e = watching(s, EPOLLIN | EPOLLPRI);
    return ::epoll_ctl(_epoll, EPOLL_CTL_ADD, s, &e) == 0;
}

bool epoll_set_t::modify(SOCKET s, bool readable, bool writable)
{
    epoll_event e = watching(s, EPOLLPRI | (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u));
    return ::epoll_ctl(_epoll, EPOLL_CTL_MOD, s, &e) == 0;
}

void epoll_set_t::remove(SOCKET s)
{
    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, s, nullptr);
}

int epoll_set_t::wait(int timeout_ms, const std::atomic<bool>& leaving, std::vector<socket_ready_t>& ready)
{
    std::vector<SOCKET> marked;
    {
        std::lock_guard<std::mutex> guard(_marked_lock);
        marked.swap(_marked);
    }
    if (!marked.empty())
        timeout_ms = 0;
    int result;
    do {
        result = ::epoll_wait(_epoll, _events.data(), static_cast<int>(_events.size()), timeout_ms);
    } while (result < 0 && errno == EINTR && !leaving);
    _woken = false;
    for (int i = 0; i < result; ++i) {
        const epoll_event& e = _events[static_cast<size_t>(i)];
        if (e.data.fd == _wake) {
            _woken = true;
            continue;
        }
        ready.push_back(socket_ready_t{e.data.fd, (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                                       (e.events & EPOLLOUT) != 0, (e.events & EPOLLPRI) != 0});
    }
    if (result < 0) {
        std::lock_guard<std::mutex> guard(_marked_lock);
        _marked.insert(_marked.end(), marked.begin(), marked.end());
        return result;
    }
    for (SOCKET s : marked) {
        auto found = std::find_if(ready.begin(), ready.end(), [s](const socket_ready_t& r) { return r.sock == s; });
        if (found == ready.end()) {
            ready.push_back(socket_ready_t{s, true, false, false});
            ++result;
        } else {
            found->readable = true;
        }
    }
    return result;
}

void epoll_set_t::mark_readable(SOCKET s)
{
    {
        std::lock_guard<std::mutex> guard(_marked_lock);
        if (std::find(_marked.begin(), _marked.end(), s) != _marked.end())
            return;
        _marked.push_back(s);
    }
    wake();
}

bool epoll_set_t::wake()
{
    const std::uint64_t one = 1;
    return ::write(_wake, &one, sizeof(one)) == sizeof(one) || errno == EAGAIN;
}

void epoll_set_t::drain()
{
    std::uint64_t count = 0;
    while (::read(_wake, &count, sizeof(count)) > 0) {
    }
}
