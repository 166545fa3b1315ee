#ifndef PUB_SSL_HANDLER_T_H
#define PUB_SSL_HANDLER_T_H

#include "openssl_owners.h"
#include "pub_settings.h"
#include "pub_socket_handler_t.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// The TLS record of one connection, hung on network_data_t::_ssl by the TLS handler.
// Made in pub_ssl_handler_t::on_connect; freed in pub_ssl_handler_t::release_ssl_data.
class ssl_data_t {
public:
    ssl_data_t() = default;
    explicit ssl_data_t(SSL* ssl) : _ssl(ssl) {}

    // Server role: the handshake is over and the session carries application data.
    bool handshake_done() const { return !_handshake_deadline; }

    openssl_ptr<SSL> _ssl;
    openssl_ptr<X509> _server_cert;  // client role: what the server presented
    openssl_ptr<X509> _client_cert;  // server role: what the client presented
    // Server role, while the handshake runs: when the connection is given up if it has not ended.
    std::optional<std::chrono::steady_clock::time_point> _handshake_deadline;
    // Server role: plaintext the client has not taken yet, oldest first. The session is in the
    // middle of writing its first _retry bytes when _retry is not 0, and the retry must repeat them.
    std::string _unsent;
    int _retry = 0;
    // While _unsent holds bytes: when the connection is given up unless the client takes some.
    std::optional<std::chrono::steady_clock::time_point> _write_deadline;
    // What the stream watches the connection for, as last asked.
    bool _reading = true;
    bool _writing = false;
    // The connection ends once _unsent has left; no further request is read.
    bool _closing = false;
    // The layer above has as many of its requests waiting as it takes: none is read until released.
    bool _held = false;
};

// A socket handler that puts TLS on every connection of its stream, and _recv/_send (so
// _read/_write too) carry plaintext through the session.
// No peer may hold the stream's thread, which serves every connection:
// - an accepted connection's handshake starts in on_connect and advances in on_recieve_data as
//   the client's bytes arrive, never waiting for them; the data handler sees the connection only
//   once it is done. The periodic tick ends a handshake that has not ended within
//   TOKENBRIDGE_HANDSHAKE_TIMEOUT_MS. An outgoing (client role) connection's handshake runs in
//   on_connect, bounded by the same limit;
// - an accepted connection stays non-blocking after it: _recv returns -1 with errno EAGAIN
//   (would_block) when no application data is there yet (part of a record, or a record that
//   carries none), and the caller waits for the next readiness event;
// - a write never waits either: what the socket has no room for waits in the connection's own
//   buffer (_unsent) and leaves as the stream reports room (on_writable). Beyond
//   TOKENBRIDGE_MAX_UNSENT bytes waiting, the stream stops reading the connection's requests until
//   they leave; the periodic tick ends a connection whose client has taken none of them within
//   TOKENBRIDGE_WRITE_TIMEOUT_MS;
// - the layer above may hold a connection's requests back (hold_requests, when too many wait for
//   a module): reading stops the same way until it releases them;
// - _read waits for the rest of its bytes within the same limit.
// Outgoing (client role) connections go back to blocking mode after the handshake, and a write
// that the server does not take within the write limit fails with -1 and errno ETIMEDOUT.
// The limits come from the settings given at construction.
class pub_ssl_handler_t : public pub_socket_handler_t {
public:
    explicit pub_ssl_handler_t(pub_i_data_handler_t* data_handler = nullptr,
                               const settings_t& settings = settings_t());
    ~pub_ssl_handler_t() override;

    // Creates a new context for the given role; the newest context serves later connections.
    bool init_ssl(bool is_client);
    // Loads the chain file, certificate and key (each may be null to skip it) and checks that the
    // key belongs to the certificate.
    bool server_use_cert(const char* ca, const char* cert, const char* key);

    bool on_listen(SOCKET s, network_data_t* data) override;
    bool on_connect(SOCKET s, bool is_accept, const socket_addr_t& addr, network_data_t* data) override;
    bool on_disconnect(SOCKET s, network_data_t* data) override;
    bool on_exception(SOCKET s, network_data_t* data) override;
    bool on_recieve_data(SOCKET s, network_data_t* data) override;
    // Ends a connection whose handshake is late; after the handshake, the data handler's tick.
    bool on_tick(SOCKET s, network_data_t* data) override;
    int _read(SOCKET s, char* buffer, int len, network_data_t* data) override;
    int _write(SOCKET s, const char* buffer, int len) const override;
    int _recv(SOCKET s, char* buffer, int len, network_data_t* data) override;
    // Server role: the caller holds the stream's _data_locker (the connection table is read).
    // Never waits: len once the bytes are written or held in the connection's buffer.
    int _send(SOCKET s, const char* buffer, int len) const override;
    // Writes what the connection holds as far as the socket takes it; false on an error.
    bool on_writable(SOCKET s, network_data_t* data) override;
    // Server role: with bytes still held, the connection is shut down when they have left.
    bool close_after_writes(SOCKET s) override;
    // Server role: reading stops while held, as it does while too many bytes wait (_unsent).
    bool hold_requests(SOCKET s, bool held) override;
    // Server role: bytes of the connection that the next _recv takes without waiting for the
    // socket (decrypted, or read ahead with earlier records); 0 while its reading is stopped.
    int _pending(SOCKET s, network_data_t* data) override;

    bool _is_client;
    openssl_ptr<SSL_CTX> _ctx;
    ssl_data_t* _server_ssl;  // client role: the record of the one outgoing connection (not owned)

private:
    enum class handshake_t { done, waiting, failed, timed_out };
    enum class wait_t { ready, timed_out, failed };

    handshake_t connect_handshake(SOCKET s, SSL* ssl) const;
    bool start_accept(SOCKET s, openssl_ptr<SSL> ssl, const socket_addr_t& addr,
                      network_data_t* data);
    handshake_t advance_accept(SOCKET s, ssl_data_t& record, const socket_addr_t& addr) const;
    void log_handshake_failure(SOCKET s, handshake_t result, bool is_accept) const;
    static wait_t wait_for_peer(SOCKET s, SSL* ssl, std::chrono::steady_clock::time_point deadline);
    int give_up_write(SOCKET s) const;
    int send_waiting(SOCKET s, const char* buffer, int len) const;
    int write_some(SOCKET s, SSL* ssl, const char* buffer, int len) const;
    void hold(SOCKET s, ssl_data_t& record, const char* buffer, int len) const;
    void watch_for(SOCKET s, ssl_data_t& record) const;
    static std::size_t held_bytes(const ssl_data_t& record);
    bool write_late(const ssl_data_t& record) const;
    void log_peer_certificate(SOCKET s, X509* cert) const;
    ssl_data_t* served_record(SOCKET s) const;
    void release_ssl_data(network_data_t* data);

    long _handshake_timeout_ms;
    long _write_timeout_ms;
    std::size_t _max_unsent;
};

#endif
