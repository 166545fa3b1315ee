#include "scripted_socket_handler.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

scripted_socket_handler_t::scripted_socket_handler_t(pub_i_data_handler_t* data_handler)
    : pub_socket_handler_t(data_handler)
{
}

void scripted_socket_handler_t::arrive(const std::string& record)
{
    _records.push_back(record);
}

int scripted_socket_handler_t::_recv(SOCKET, char* buffer, int len, network_data_t*)
{
    ++_reads;
    if (_current.empty() && !_records.empty()) {
        _current = _records.front();
        _records.pop_front();
    }
    if (_current.empty()) {
        if (_peer_closed)
            return 0;
        _blocked_read = true;
        errno = EAGAIN;
        return -1;
    }
    const size_t n = std::min(_current.size(), static_cast<size_t>(len));
    std::memcpy(buffer, _current.data(), n);
    _current.erase(0, n);
    return static_cast<int>(n);
}

int scripted_socket_handler_t::_send(SOCKET, const char* buffer, int len) const
{
    _writes.emplace_back(buffer, static_cast<size_t>(len));
    return len;
}

int scripted_socket_handler_t::_pending(SOCKET, network_data_t*)
{
    return static_cast<int>(_current.size());
}

std::string scripted_socket_handler_t::written() const
{
    std::string all;
    for (const std::string& w : _writes)
        all += w;
    return all;
}

size_t scripted_socket_handler_t::unread() const
{
    size_t n = _current.size();
    for (const std::string& r : _records)
        n += r.size();
    return n;
}

scripted_connection_t::scripted_connection_t()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, _fds) != 0)
        throw std::runtime_error("socketpair failed");
    ::fcntl(_fds[1], F_SETFL, O_NONBLOCK);
    _data._sock = new socket_data_t();
    _data._sock->_sock = _fds[0];
}

scripted_connection_t::~scripted_connection_t()
{
    ::close(_fds[0]);
    ::close(_fds[1]);
}

bool scripted_connection_t::shut_down() const
{
    char c;
    return ::recv(_fds[1], &c, 1, 0) == 0;
}

bool deliver_records(scripted_socket_handler_t& transport, pub_i_data_handler_t& reader,
                     scripted_connection_t& conn, const std::vector<std::string>& records)
{
    for (const std::string& record : records) {
        transport.arrive(record);
        if (!reader.on_data(conn.sock(), conn.data()))
            return false;
    }
    return true;
}
