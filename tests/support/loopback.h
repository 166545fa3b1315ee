#ifndef LOOPBACK_H
#define LOOPBACK_H

// Plain TCP helpers for tests that talk to a stream over 127.0.0.1.

#include <chrono>
#include <functional>
#include <string>

// Owns one descriptor and closes it once.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : _fd(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(fd_guard&& other) noexcept : _fd(other.release()) {}
    fd_guard& operator=(fd_guard&& other) noexcept;
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;

    int get() const { return _fd; }
    int release();
    void reset(int fd = -1);

private:
    int _fd;
};

// A blocking client connected to 127.0.0.1:port (throws std::runtime_error on failure),
// with a receive time-out so that a test never hangs on a silent server.
fd_guard connect_loopback(int port, int receive_timeout_ms = 10000);

// The local port a socket is bound to.
int bound_port(int fd);

// Sends all of text; true on success.
bool send_text(int fd, const std::string& text);

// Up to max bytes from one recv: the bytes, "" at end of stream; throws on error or time-out.
std::string receive_some(int fd, size_t max = 4096);

// Polls pred every few milliseconds until it holds or the limit passes; returns pred's last value.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Raises the soft limit of open descriptors to at least wanted (within the hard limit);
// returns the resulting soft limit.
long raise_fd_limit(long wanted);

// Whether a descriptor number is currently open in this process.
bool fd_is_open(int fd);

#endif
