#ifndef PEER_UID_H
#define PEER_UID_H

#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "public_t.h"

// Which local account a TCP client is. TCP carries no credentials (unlike a Unix socket's
// SO_PEERCRED), and every account on the machine reaches 127.0.0.1, so the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag) are asked who owns the client's end of the
// connection.
struct socket_owner_t {
    std::optional<uid_t> uid;  // none when the lookup failed
    std::string error;         // why it failed; empty otherwise
};

// The owner of the TCP socket whose own end is `client` and whose other end is `server` (IPv4,
// network byte order, as accept and getsockname give them). One netlink request and its answer;
// it never waits, since the kernel answers an exact lookup within the request's send.
socket_owner_t socket_owner(const sockaddr_in& client, const sockaddr_in& server);

// Lets in, right after accept and before the TLS handshake, only the connections whose client
// runs as the service's own uid (or as root). Any other, and any whose owner cannot be looked up, is refused
// with one log line (fail closed): a client of another account must not reach the user's tokens,
// nor approve origins as a program without an Origin.
class peer_uid_check_t {
public:
    explicit peer_uid_check_t(uid_t own = ::geteuid()) : _own(own) {}

    // Whether the accepted connection `s` may be served; false means the caller closes it.
    bool admit(SOCKET s) const;

private:
    uid_t _own;
};

#endif
