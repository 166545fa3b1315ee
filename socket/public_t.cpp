#include "public_t.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

socket_addr_t::socket_addr_t()
{
    std::memset(static_cast<sockaddr_in*>(this), 0, sizeof(sockaddr_in));
}

socket_addr_t::socket_addr_t(const char* ip, short port) : socket_addr_t()
{
    sin_family = AF_INET;
    sin_port = htons(static_cast<unsigned short>(port));
    sin_addr.s_addr = inet_addr(ip);
}

// getaddrinfo rather than gethostbyname: same answer, and it may be called from any thread.
socket_addr_t::socket_addr_t(const char* hostname) : socket_addr_t()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(hostname, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return;
    sin_family = AF_INET;
    sin_port = htons(80);
    sin_addr = reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr;
    freeaddrinfo(answer);
}

void socket_addr_t::set_port(int port)
{
    sin_family = AF_INET;
    sin_port = htons(static_cast<unsigned short>(port));
}

const char* socket_addr_t::c_str() const
{
    thread_local char text[64];
    std::snprintf(text, sizeof(text), "%s:%d", str_ip().c_str(), port());
    return text;
}

std::string socket_addr_t::str_ip() const
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin_addr, text, sizeof(text));
    return text;
}

int socket_addr_t::port() const
{
    return ntohs(sin_port);
}

void sock_start()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0)
        std::printf("block sigpipe error/n");
}

void sock_stop()
{
}

bool fd_write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool replace_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0 && fd_write_all(fd, text) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    error = ok ? errno : error;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

std::string get_error_string(std::stringstream& ostr)
{
    return get_error_string(ostr, errno);
}

std::string last_error_text()
{
    const int error = errno;
    std::stringstream ostr;
    return get_error_string(ostr, error);
}

std::string get_error_string(std::stringstream& ostr, int error_number)
{
    ostr.str("");
    ostr.clear();
    ostr << "get_errno_string : " << error_number << ":" << std::strerror(error_number);
    return ostr.str();
}

const char* pub_error_code_to_str_error(int code)
{
    thread_local char text[16];
    std::snprintf(text, sizeof(text), "%d", code);
    return text;
}

namespace {

constexpr int trace_text_size = 1024;  // 1,023 characters and the terminator

// The text and its line break leave together, in one write.
void vtrace(const char* fmt, va_list args)
{
    char text[trace_text_size + 1];
    const int n = std::vsnprintf(text, trace_text_size, fmt, args);
    if (n < 0)
        return;
    const size_t length = std::min(static_cast<size_t>(n), static_cast<size_t>(trace_text_size - 1));
    text[length] = '\n';
    std::fwrite(text, 1, length + 1, stdout);
    std::fflush(stdout);
}

}  // namespace

void DebugMsg(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vtrace(fmt, args);
    va_end(args);
}

// Only the first 1,023 characters ever reach the output, so formatting into the short buffer
// directly prints exactly what a long intermediate text cut by DebugMsg would.
void MYTRACE(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vtrace(fmt, args);
    va_end(args);
}

unsigned long long htonll(unsigned long long value)
{
    unsigned long long high = htonl(static_cast<uint32_t>(value & 0xFFFFFFFFULL));
    unsigned long long low = htonl(static_cast<uint32_t>(value >> 32));
    return (high << 32) | low;
}

unsigned long long ntohll(unsigned long long value)
{
    return htonll(value);
}
