#include "socket_activation.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

constexpr int passed_fd = 3;

// Whatever the test runner had on descriptor 3 is put back when the test ends.
class fd_3_keeper_t {
public:
    fd_3_keeper_t() : _saved(::fcntl(passed_fd, F_DUPFD_CLOEXEC, 10)) {}
    ~fd_3_keeper_t()
    {
        if (_saved.get() != -1)
            ::dup2(_saved.get(), passed_fd);
    }

private:
    fd_guard _saved;
};

// A socket of the given kind on descriptor 3, where a service manager puts the first one it passes.
fd_guard socket_on_fd_3(int domain, int type, bool listening)
{
    fd_guard made(::socket(domain, type, 0));
    if (listening) {
        sockaddr_storage address{};
        address.ss_family = static_cast<sa_family_t>(domain);
        if (domain == AF_INET)
            reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
            reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_loopback;
        const socklen_t length = domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::bind(made.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(made.get(), 1) != 0)
            throw std::runtime_error("cannot listen");
    }
    if (made.get() == passed_fd)
        return made;
    if (::dup2(made.get(), passed_fd) != passed_fd)
        throw std::runtime_error("cannot use descriptor 3");
    return fd_guard(passed_fd);
}

void set_listen_env(const std::string& pid, const std::string& fds)
{
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", fds.c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "tokenbridge.socket", 1);
}

std::string own_pid()
{
    return std::to_string(::getpid());
}

}  // namespace

TEST(socket_activation, without_the_variables_nothing_is_handed_over)
{
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    const inherited_socket_t inherited = inherited_listen_socket();
    EXPECT_EQ(inherited.sock, -1);
    EXPECT_EQ(inherited.error, "");
}

TEST(socket_activation, what_is_handed_over_decides_what_is_served)
{
    struct case_t {
        const char* name;
        int domain;
        int type;
        bool listening;
        std::string pid;
        std::string fds;
        int expected_sock;
        std::string expected_error;
    };
    const case_t cases[] = {
        {"IPv4 listening socket", AF_INET, SOCK_STREAM, true, own_pid(), "1", passed_fd, ""},
        // The variables were meant for another process (a parent that was itself activated).
        {"another process's socket", AF_INET, SOCK_STREAM, true, std::to_string(::getpid() + 1), "1", -1, ""},
        {"no count", AF_INET, SOCK_STREAM, true, own_pid(), "0", -1, ""},
        {"count not a number", AF_INET, SOCK_STREAM, true, own_pid(), "one", -1, ""},
        {"two sockets", AF_INET, SOCK_STREAM, true, own_pid(), "2", -1,
         "the service manager passed 2 sockets; one is served"},
        {"not listening", AF_INET, SOCK_STREAM, false, own_pid(), "1", -1,
         "descriptor 3 is not a listening stream socket"},
        {"datagram socket", AF_INET, SOCK_DGRAM, false, own_pid(), "1", -1,
         "descriptor 3 is not a listening stream socket"},
        {"IPv6 listening socket", AF_INET6, SOCK_STREAM, true, own_pid(), "1", -1,
         "descriptor 3 is not an IPv4 socket (the socket unit must listen on an IPv4 address)"},
    };
    fd_3_keeper_t keeper;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fd_guard fd3 = socket_on_fd_3(c.domain, c.type, c.listening);
        set_listen_env(c.pid, c.fds);

        const inherited_socket_t inherited = inherited_listen_socket();

        EXPECT_EQ(inherited.sock, c.expected_sock);
        EXPECT_EQ(inherited.error, c.expected_error);
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr) << "the variables are not passed on";
        EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
        EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    }
}
