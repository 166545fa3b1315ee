#ifndef TLS_FIXTURE_H
#define TLS_FIXTURE_H

// TLS material and a TLS client for tests that talk to a TLS server over loopback.

#include "loopback.h"
#include "openssl_owners.h"

#include <memory>
#include <string>

// A temporary directory holding a self-signed certificate for localhost (also valid for
// 127.0.0.1), its private key and a second key that does not belong to the certificate.
// Everything is generated in memory, written as PEM and removed again by the destructor.
// Construction throws std::runtime_error when the material cannot be made.
class tls_fixture_t {
public:
    tls_fixture_t();
    ~tls_fixture_t();
    tls_fixture_t(const tls_fixture_t&) = delete;
    tls_fixture_t& operator=(const tls_fixture_t&) = delete;

    const std::string& dir() const { return _dir; }
    const std::string& cert_path() const { return _cert_path; }            // <dir>/localhost.crt
    const std::string& key_path() const { return _key_path; }              // <dir>/localhost.key
    const std::string& mismatched_key_path() const { return _other_key_path; }  // <dir>/other.key

private:
    std::string _dir;
    std::string _cert_path;
    std::string _key_path;
    std::string _other_key_path;
};

// A blocking TLS client over loopback. With a CA file it verifies the server's certificate
// and that it is valid for "localhost"; without one it accepts any certificate.
class tls_client_t {
public:
    tls_client_t() = default;
    ~tls_client_t();
    tls_client_t(const tls_client_t&) = delete;
    tls_client_t& operator=(const tls_client_t&) = delete;

    // TCP connect and TLS handshake; false (with the reason in error()) on failure. Reads give up
    // after timeout_ms.
    bool connect(int port, const std::string& ca_file = "", int timeout_ms = 20000);
    // Writes all of text; false on failure.
    bool send(const std::string& text);
    // Reads until n bytes have arrived, the peer closes, an error occurs or the time-out passes;
    // returns what arrived.
    std::string receive(size_t n);
    // The TLS records that send(text) would write, without writing them, so that a test can put
    // them on fd() piece by piece; "" on failure. The session counts them as sent.
    std::string seal(const std::string& text);
    // Sends a key update that asks the server for one too: a record without application data.
    bool key_update();
    // Sends close_notify and ends the sending direction, but keeps the socket open: closing it
    // with unread bytes (such as session tickets) would reset the connection.
    void shutdown();
    // Sends close_notify (unless shutdown() did) and closes the socket.
    void close();

    int fd() const { return _fd.get(); }
    const std::string& error() const { return _error; }

private:
    openssl_ptr<SSL_CTX> _ctx;
    openssl_ptr<SSL> _ssl;
    fd_guard _fd;
    std::string _error;
};

#endif
