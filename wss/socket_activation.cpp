#include "socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr SOCKET first_passed_fd = 3;  // SD_LISTEN_FDS_START

// A whole positive decimal number, or 0.
long positive_number(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && number > 0 ? number : 0;
}

int socket_option(SOCKET s, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return ::getsockopt(s, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

std::string unusable_reason(SOCKET s)
{
    if (socket_option(s, SO_TYPE) != SOCK_STREAM || socket_option(s, SO_ACCEPTCONN) != 1)
        return "descriptor 3 is not a listening stream socket";
    if (socket_option(s, SO_DOMAIN) != AF_INET)
        return "descriptor 3 is not an IPv4 socket (the socket unit must listen on an IPv4 address)";
    return "";
}

}  // namespace

inherited_socket_t inherited_listen_socket()
{
    const long pid = positive_number(std::getenv("LISTEN_PID"));
    const long count = positive_number(std::getenv("LISTEN_FDS"));
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    inherited_socket_t inherited;
    if (pid != ::getpid() || count == 0)
        return inherited;
    if (count != 1) {
        inherited.error = "the service manager passed " + std::to_string(count) + " sockets; one is served";
        return inherited;
    }
    inherited.error = unusable_reason(first_passed_fd);
    if (!inherited.error.empty())
        return inherited;
    ::fcntl(first_passed_fd, F_SETFD, FD_CLOEXEC);
    inherited.sock = first_passed_fd;
    return inherited;
}
