#include "peer_uid.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback.h"
#include "stdout_capture.h"

namespace {

// The uid the child becomes; its number also appears in the expected refusal line.
constexpr uid_t nobody = 65534;

// A listening socket on 127.0.0.1 and a free port.
fd_guard listen_loopback()
{
    fd_guard listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays zero, so bind picks a free port, which bound_port reads back.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 4) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    return listener;
}

// The local address of fd, which for a served socket is the service's end.
sockaddr_in own_end(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// The connected peer's address, which for a served socket is the client's end.
sockaddr_in other_end(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// A child that becomes `uid` before it makes its socket (a socket belongs to the uid that made
// it), connects to `port` and waits until the parent closes the connection.
pid_t connect_as(uid_t uid, int port)
{
    const pid_t child = ::fork();
    // The parent gets the child's pid back at once; only the child runs on.
    if (child != 0)
        return child;
    // Groups and gid are dropped before the uid, since once setresuid leaves root the process can
    // no longer change them; exit codes 2, 3 and 4 tell which step failed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        ::_exit(3);
    // read returns 0 only at end of stream, when the parent closes its end; _exit skips the exit
    // handlers and test teardown the forked copy inherited.
    char byte;
    ::_exit(::read(s, &byte, 1) == 0 ? 0 : 4);
}

TEST(PeerUidTest, ClientEndOfALoopbackConnectionIsOwnedByItsMaker)
{
    fd_guard listener = listen_loopback();
    fd_guard client = connect_loopback(bound_port(listener.get()));
    fd_guard served(::accept(listener.get(), nullptr, nullptr));

    // The client's address comes first, then the service's.
    const socket_owner_t owner = socket_owner(other_end(served.get()), own_end(served.get()));

    ASSERT_TRUE(owner.uid) << owner.error;
    EXPECT_EQ(*owner.uid, ::geteuid());
    EXPECT_TRUE(peer_uid_check_t().admit(served.get()));
}

TEST(PeerUidTest, AConnectionOfAnotherUidIsRefusedWithOneLineNamingIt)
{
    // setresuid to another uid needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run a client as another uid";
    fd_guard listener = listen_loopback();
    const pid_t child = connect_as(nobody, bound_port(listener.get()));
    fd_guard served(::accept(listener.get(), nullptr, nullptr));
    // Read before served is closed, for the expected log line.
    const int client_port = ntohs(other_end(served.get()).sin_port);

    const socket_owner_t owner = socket_owner(other_end(served.get()), own_end(served.get()));
    stdout_capture capture;
    const bool admitted = peer_uid_check_t().admit(served.get());
    const std::string log = capture.take();
    // Closing the served end lets the child's read see end of stream so it exits; waitpid comes
    // before the assertions so the child is reaped even if one of them fails.
    served.reset();
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_TRUE(owner.uid) << owner.error;
    EXPECT_EQ(*owner.uid, nobody);
    EXPECT_FALSE(admitted);
    // The test runs as root here, so the service's uid in the line is 0.
    EXPECT_NE(log.find("refused the connection from port " + std::to_string(client_port) +
                       " before the TLS handshake: its client runs as uid 65534, not as this service's uid 0"),
              std::string::npos)
        << log;
    // Exit 0 means the child connected as nobody and saw the close.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Fail closed: a lookup that finds nothing lets nothing in.
TEST(PeerUidTest, EndsThatNoSocketHasGiveNoOwner)
{
    fd_guard listener = listen_loopback();
    fd_guard client = connect_loopback(bound_port(listener.get()));
    fd_guard served(::accept(listener.get(), nullptr, nullptr));
    sockaddr_in wrong_port = other_end(served.get());
    // Flips the lowest port bit, e.g. 40001 becomes 40000, so the pair of ends matches no socket.
    wrong_port.sin_port = htons(static_cast<uint16_t>(ntohs(wrong_port.sin_port) ^ 1));

    const socket_owner_t owner = socket_owner(wrong_port, own_end(served.get()));

    EXPECT_FALSE(owner.uid);
    EXPECT_NE(owner.error.find("no such socket"), std::string::npos) << owner.error;
}

TEST(PeerUidTest, AFailedLookupRefusesWithItsOwnLine)
{
    // A socket that is not connected has no client to look up.
    fd_guard unconnected(::socket(AF_INET, SOCK_STREAM, 0));

    stdout_capture capture;
    // admit reads the addresses itself, and that fails on a socket with no peer.
    EXPECT_FALSE(peer_uid_check_t().admit(unconnected.get()));
    const std::string log = capture.take();

    EXPECT_NE(log.find("refused a connection before the TLS handshake: its addresses cannot be read"),
              std::string::npos)
        << log;
}

// The other account here is the service's: the check compares with the uid it was given. Root's
// clients are let in whatever the service's uid, since root can read the service anyway.
TEST(PeerUidTest, AServiceOfAnotherUidRefusesThisProcesssClientUnlessRoot)
{
    fd_guard listener = listen_loopback();
    fd_guard client = connect_loopback(bound_port(listener.get()));
    fd_guard served(::accept(listener.get(), nullptr, nullptr));
    // Root's client is admitted even for a service of another uid.
    const bool root = ::geteuid() == 0;

    stdout_capture capture;
    // The service is given geteuid() + 1, so a non-root client here never matches.
    EXPECT_EQ(peer_uid_check_t(::geteuid() + 1).admit(served.get()), root);
    const std::string log = capture.take();

    const std::string line = "its client runs as uid " + std::to_string(::geteuid()) + ", not as this service's uid " +
                             std::to_string(::geteuid() + 1);
    // The line must appear exactly when the connection was refused.
    EXPECT_EQ(log.find(line) != std::string::npos, !root) << log;
}

}  // namespace
