// The least a TLS WebSocket server can do per message, as the floor the service is compared
// with: one thread, epoll, non-blocking OpenSSL; it completes the handshake, answers the upgrade
// with 101 and answers every text frame with one fixed reply frame written at once.
//
//   floor_server PORT CERT KEY        (listens on 127.0.0.1:PORT until killed)

#include "bench_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

// About the size of the service's answer to C_GetInfo.
const std::string reply_frame = bench::make_frame(
    bench::text_opcode,
    R"({"result":0,"pInfo":{"cryptokiVersion":{"major":2,"minor":40},"manufacturerID":"SoftHSM",)"
    R"("flags":0,"libraryDescription":"Implementation of PKCS11","libraryVersion":{"major":2,"minor":6}}})",
    false);

struct ssl_free_t {
    void operator()(SSL* s) const { SSL_free(s); }
};

struct peer_t {
    int fd = -1;
    std::unique_ptr<SSL, ssl_free_t> ssl;
    bool secure = false;
    bool upgraded = false;
    std::string in;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "floor_server: %s\n", what);
    std::exit(1);
}

std::string accept_value(const std::string& key)
{
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int size = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char text[64];
    int n = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

std::string header_value(const std::string& head, const std::string& name)
{
    size_t at = head.find(name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return head.substr(at, head.find("\r\n", at) - at);
}

bool write_all(peer_t& p, const std::string& bytes)
{
    return SSL_write(p.ssl.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// Answers what has arrived; false ends the connection.
bool serve(peer_t& p)
{
    if (!p.upgraded) {
        size_t end = p.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        std::string key = header_value(p.in.substr(0, end), "Sec-WebSocket-Key");
        p.in.erase(0, end + 4);
        p.upgraded = true;
        if (!write_all(p, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n"))
            return false;
    }
    std::string payload;
    while (bench::take_frame(p.in, payload)) {
        if (!write_all(p, reply_frame))
            return false;
    }
    return true;
}

// Reads until the socket has nothing more; false ends the connection.
bool on_readable(peer_t& p)
{
    if (!p.secure) {
        int r = SSL_accept(p.ssl.get());
        if (r != 1)
            return SSL_get_error(p.ssl.get(), r) == SSL_ERROR_WANT_READ;
        p.secure = true;
    }
    char buffer[16384];
    for (;;) {
        int n = SSL_read(p.ssl.get(), buffer, sizeof(buffer));
        if (n <= 0)
            return SSL_get_error(p.ssl.get(), n) == SSL_ERROR_WANT_READ && serve(p);
        p.in.append(buffer, static_cast<size_t>(n));
    }
}

int listen_on(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = bench::loopback(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 1024) != 0)
        fail("cannot listen");
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        fail("usage: floor_server PORT CERT KEY");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1)
        fail("cannot load the certificate and key");
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    int listener = listen_on(std::atoi(argv[1]));
    int ep = epoll_create1(0);
    epoll_event ev{EPOLLIN, {}};
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::map<int, peer_t> peers;
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (c < 0)
                    continue;
                int on = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                peer_t& p = peers[c];
                p.fd = c;
                p.ssl.reset(SSL_new(ctx));
                SSL_set_fd(p.ssl.get(), c);
                ev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                continue;
            }
            auto it = peers.find(fd);
            if (it != peers.end() && !on_readable(it->second)) {
                peers.erase(it);
                ::close(fd);
            }
        }
    }
}
