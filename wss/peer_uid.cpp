/*
 * Finds which uid owns the client end of an accepted IPv4 TCP connection by sending one
 * exact-match SOCK_DIAG_BY_FAMILY request over a netlink socket and reading a single answer
 * without waiting. request_for builds the query from both ends, socket_owner sends it and checks
 * that the answer came from the kernel, and read_answer turns an error answer, a different socket
 * or a TIME_WAIT socket into a socket_owner_t that holds only a reason. peer_uid_check_t::admit
 * reads the connection's two addresses, asks for the owner, and admits only its own uid or root,
 * logging one warning for each refusal.
 */
#include "peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pub_log_t.h"

namespace {

// Owns the netlink descriptor for one lookup and closes it on every return path of socket_owner;
// copying is deleted so the descriptor is closed exactly once.
class netlink_socket_t {
public:
    // When socket() fails, _fd is -1, which socket_owner checks before use and the destructor
    // skips.
    netlink_socket_t() : _fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~netlink_socket_t()
    {
        if (_fd != -1)
            ::close(_fd);
    }
    netlink_socket_t(const netlink_socket_t&) = delete;
    netlink_socket_t& operator=(const netlink_socket_t&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

struct diag_request_t {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// An exact lookup by both ends: the kernel finds the one socket whose own end is `client`.
diag_request_t request_for(const sockaddr_in& client, const sockaddr_in& server)
{
    // Value-initialised, so every field not set below is zero, including the unused upper address
    // words and the interface.
    diag_request_t request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel does an exact lookup and answers with one message, not a list of
    // sockets.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state matches, so the lookup itself does not filter out TIME_WAIT; read_answer
    // rejects that state afterwards.
    request.body.idiag_states = ~0u;
    // The kernel's source is the socket's own end, here the client's, with ports and addresses
    // kept in network byte order.
    request.body.id.idiag_sport = client.sin_port;
    request.body.id.idiag_dport = server.sin_port;
    request.body.id.idiag_src[0] = client.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = server.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Only the first address word is compared, the only one an IPv4 socket uses; both sides are in
// network byte order.
bool same_ends(const inet_diag_sockid& id, const sockaddr_in& client, const sockaddr_in& server)
{
    return id.idiag_sport == client.sin_port && id.idiag_dport == server.sin_port &&
           id.idiag_src[0] == client.sin_addr.s_addr && id.idiag_dst[0] == server.sin_addr.s_addr;
}

socket_owner_t failure(const std::string& why)
{
    return {std::nullopt, why};
}

socket_owner_t read_answer(const nlmsghdr* message, const sockaddr_in& client, const sockaddr_in& server)
{
    if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The length is checked before error->error is read; NLMSG_DATA only computes the pointer.
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return failure("a short error answer");
        // The kernel reports a negative errno; -ENOENT means no socket has these two ends.
        return failure(error->error == -ENOENT ? "no such socket (the client may live in another network namespace)"
                                               : std::strerror(-error->error));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return failure("an unexpected answer");
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (!same_ends(socket->id, client, server))
        return failure("the answer names another socket");
    // A closed socket waiting out TIME_WAIT belongs to nobody: its uid reads 0.
    if (socket->idiag_state == TCP_TIME_WAIT)
        return failure("the client has already closed its socket");
    // Success carries the uid and an empty error.
    return {socket->idiag_uid, ""};
}

}  // namespace

socket_owner_t socket_owner(const sockaddr_in& client, const sockaddr_in& server)
{
    netlink_socket_t netlink;
    if (netlink.get() == -1)
        return failure(std::string("no socket diagnostics: ") + std::strerror(errno));
    diag_request_t request = request_for(client, server);
    // A zero nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request)))
        return failure(std::string("cannot ask the kernel: ") + std::strerror(errno));
    // Aligned so the start of the buffer can be read as an nlmsghdr; only the first message in it
    // is examined.
    alignas(nlmsghdr) char answer[8192];
    sockaddr_nl from{};
    socklen_t from_length = sizeof(from);
    // MSG_DONTWAIT: if no answer is queued yet, recvfrom fails with EAGAIN and the lookup fails
    // instead of blocking.
    const ssize_t length = ::recvfrom(netlink.get(), answer, sizeof(answer), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
    if (length < 0)
        return failure(std::string("no answer from the kernel: ") + std::strerror(errno));
    // Only the kernel (port id 0) speaks for sockets.
    const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
    // NLMSG_OK checks that the header fits in the received bytes and that its length does not
    // exceed them.
    if (from.nl_pid != 0 || !NLMSG_OK(message, static_cast<unsigned>(length)))
        return failure("an answer not from the kernel");
    return read_answer(message, client, server);
}

bool peer_uid_check_t::admit(SOCKET s) const
{
    socket_addr_t client, server;
    // Both lengths are limited to an IPv4 address, matching the sockaddr_in that socket_owner
    // takes.
    socklen_t client_length = sizeof(sockaddr_in), server_length = sizeof(sockaddr_in);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&client), &client_length) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&server), &server_length) != 0) {
        g_log.write(log_t::L_WARN, "refused a connection before the TLS handshake: its addresses cannot be read: %s",
                    std::strerror(errno));
        return false;
    }
    const socket_owner_t owner = socket_owner(client, server);
    // A failed lookup refuses the connection; there is no fallback.
    if (!owner.uid) {
        g_log.write(log_t::L_WARN,
                    "refused the connection from port %d before the TLS handshake: which user runs the client "
                    "could not be looked up (%s)",
                    client.port(), owner.error.c_str());
        return false;
    }
    // Root can read the service's memory and the tokens' devices anyway: refusing it would protect
    // nothing, and keep out the administrator's tools.
    if (*owner.uid == _own || *owner.uid == 0)
        return true;
    // Any other uid is refused and logged with both uids.
    g_log.write(log_t::L_WARN,
                "refused the connection from port %d before the TLS handshake: its client runs as uid %u, not as "
                "this service's uid %u",
                client.port(), static_cast<unsigned>(*owner.uid), static_cast<unsigned>(_own));
    return false;
}
