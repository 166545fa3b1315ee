#include "pub_ssl_handler_t.h"

#include "pub_log_t.h"
#include "pub_settings.h"
#include "pub_socket_stream_t.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA certificates.
const char* const server_tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Puts a socket into non-blocking mode; unless told to keep it so, the object restores the
// socket's flags when it goes.
class non_blocking_scope_t {
public:
    explicit non_blocking_scope_t(SOCKET s) : _sock(s), _flags(fcntl(s, F_GETFL))
    {
        _ok = _flags >= 0 && fcntl(s, F_SETFL, _flags | O_NONBLOCK) == 0;
        _restore = _ok;
    }
    ~non_blocking_scope_t()
    {
        if (_restore)
            fcntl(_sock, F_SETFL, _flags);
    }
    non_blocking_scope_t(const non_blocking_scope_t&) = delete;
    non_blocking_scope_t& operator=(const non_blocking_scope_t&) = delete;

    bool ok() const { return _ok; }
    void keep() { _restore = false; }

private:
    SOCKET _sock;
    int _flags;
    bool _ok;
    bool _restore;
};

bool wants_io(int ssl_error)
{
    return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

// What errno says after a failed TLS call: the system's error for a failed socket call, else
// EPROTO. Never EAGAIN left over from an earlier call, which would read as "nothing yet".
int failure_errno(int ssl_error, int system_error)
{
    const bool from_socket = ssl_error == SSL_ERROR_SYSCALL && system_error != 0;
    return from_socket && system_error != EAGAIN && system_error != EWOULDBLOCK ? system_error : EPROTO;
}

// The peer ended the connection, with or without a close_notify alert: an ordinary end.
bool peer_closed(int ssl_error)
{
    if (ssl_error == SSL_ERROR_ZERO_RETURN)
        return true;
    return ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The alerts a client sends when it does not trust the certificate it was shown.
bool certificate_refused(unsigned long error)
{
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return false;
    const int reason = ERR_GET_REASON(error);
    return reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
           reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN;
}

int refuse_passphrase(char*, int, int, void*)
{
    return -1;
}

ssl_data_t* record_of(network_data_t* data)
{
    return data ? static_cast<ssl_data_t*>(data->_ssl) : nullptr;
}

// The transport of a served connection. The session asks for each record's header, then its body;
// a plain socket would make two reads of them. Here one read takes what the socket holds (a batch
// of records, up to read_batch bytes) and the session's asks are served from it; what it has not
// asked for yet waits in `inbox`, where no readiness event announces it (inbox_size tells); an
// emptied inbox gives its memory back, so that an idle connection holds none.
// Writes go to the socket as they come.
constexpr std::size_t read_batch = 32 * 1024;

struct socket_inbox_t {
    int fd;
    std::string bytes;
    std::size_t taken = 0;
    bool ended = false;  // the peer's end of stream was read: the session tells it from a cut record
};

socket_inbox_t* inbox_of(BIO* bio)
{
    return static_cast<socket_inbox_t*>(BIO_get_data(bio));
}

int inbox_read(BIO* bio, char* out, int len)
{
    socket_inbox_t* inbox = inbox_of(bio);
    BIO_clear_retry_flags(bio);
    if (len <= 0)
        return 0;
    if (inbox->taken == inbox->bytes.size()) {
        thread_local char batch[read_batch];
        ssize_t n;
        do {
            n = ::read(inbox->fd, batch, sizeof(batch));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                BIO_set_retry_read(bio);
            inbox->ended = n == 0;
            return static_cast<int>(n);
        }
        if (n <= len) {
            std::memcpy(out, batch, static_cast<std::size_t>(n));
            return static_cast<int>(n);
        }
        inbox->bytes.assign(batch, static_cast<std::size_t>(n));
        inbox->taken = 0;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(len), inbox->bytes.size() - inbox->taken);
    std::memcpy(out, inbox->bytes.data() + inbox->taken, n);
    inbox->taken += n;
    if (inbox->taken == inbox->bytes.size()) {
        inbox->taken = 0;
        std::string().swap(inbox->bytes);
    }
    return static_cast<int>(n);
}

int inbox_write(BIO* bio, const char* in, int len)
{
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(inbox_of(bio)->fd, in, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

long inbox_ctrl(BIO* bio, int command, long, void* argument)
{
    socket_inbox_t* inbox = inbox_of(bio);
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return inbox != nullptr && inbox->ended && inbox->taken == inbox->bytes.size() ? 1 : 0;
    case BIO_CTRL_PENDING:
        return inbox ? static_cast<long>(inbox->bytes.size() - inbox->taken) : 0;
    case BIO_C_GET_FD:
        if (inbox == nullptr)
            return -1;
        if (argument != nullptr)
            *static_cast<int*>(argument) = inbox->fd;
        return inbox->fd;
    default:
        return 0;
    }
}

int inbox_destroy(BIO* bio)
{
    delete inbox_of(bio);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

int inbox_type()
{
    static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    return type;
}

BIO_METHOD* inbox_method()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(inbox_type(), "tokenbridge socket inbox");
        if (made != nullptr) {
            BIO_meth_set_read(made, inbox_read);
            BIO_meth_set_write(made, inbox_write);
            BIO_meth_set_ctrl(made, inbox_ctrl);
            BIO_meth_set_destroy(made, inbox_destroy);
        }
        return made;
    }();
    return method;
}

// The session reads and writes `s` through an inbox; false if it could not be made.
bool use_inbox(SSL* ssl, SOCKET s)
{
    BIO_METHOD* method = inbox_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return false;
    BIO_set_data(bio, new socket_inbox_t{s, {}, 0, false});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

std::size_t inbox_size(SSL* ssl)
{
    BIO* bio = SSL_get_rbio(ssl);
    if (bio == nullptr || BIO_method_type(bio) != inbox_type())
        return 0;
    const socket_inbox_t* inbox = inbox_of(bio);
    return inbox ? inbox->bytes.size() - inbox->taken : 0;
}

}  // namespace

pub_ssl_handler_t::pub_ssl_handler_t(pub_i_data_handler_t* data_handler, const settings_t& settings)
    : pub_socket_handler_t(data_handler),
      _is_client(false),
      _server_ssl(nullptr),
      _handshake_timeout_ms(settings.number(setting_id::handshake_timeout_ms)),
      _write_timeout_ms(settings.number(setting_id::write_timeout_ms)),
      _max_unsent(static_cast<std::size_t>(settings.number(setting_id::max_unsent)))
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}

pub_ssl_handler_t::~pub_ssl_handler_t() = default;

bool pub_ssl_handler_t::init_ssl(bool is_client)
{
    _is_client = is_client;
    _ctx.reset(SSL_CTX_new(is_client ? TLS_client_method() : TLS_server_method()));
    if (!_ctx) {
        g_log.write(log_t::L_ERROR, "pub_ssl_handler_t::init_ssl error : ssl_ctx create error! ");
        return false;
    }
    // An idle connection then holds no read or write buffer (about 34 KB each otherwise).
    SSL_CTX_set_mode(_ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    // A write the socket had no room for is repeated from the connection's buffer, which may have
    // moved by then as more bytes joined it.
    SSL_CTX_set_mode(_ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // TLS 1.2 at least; a server also offers only forward-secret, authenticated-encryption suites
    // on 1.2 (TLS 1.3 has nothing else).
    bool restricted = SSL_CTX_set_min_proto_version(_ctx.get(), TLS1_2_VERSION) == 1 &&
                      (is_client || SSL_CTX_set_cipher_list(_ctx.get(), server_tls12_ciphers) == 1);
    if (!restricted) {
        g_log.write(log_t::L_ERROR, "pub_ssl_handler_t::init_ssl error : protocol or cipher policy refused! ");
        _ctx.reset();
        return false;
    }
    // A service has nobody to ask for a key's passphrase: OpenSSL would prompt on the terminal.
    SSL_CTX_set_default_passwd_cb(_ctx.get(), refuse_passphrase);
    return true;
}

bool pub_ssl_handler_t::server_use_cert(const char* ca, const char* cert, const char* key)
{
    if (!_ctx) {
        g_log.write(log_t::L_ERROR, "pub_ssl_handler_t::server_use_cert error : please call init_ssl first ! ");
        return false;
    }
    // OpenSSL's own error lines would mean little to a user; the caller says what is wrong.
    auto fail = [](const char* message) {
        g_log.write(log_t::L_ERROR, "%s", message);
        ERR_clear_error();
        return false;
    };
    if (ca && SSL_CTX_use_certificate_chain_file(_ctx.get(), ca) <= 0)
        return fail("pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_certificate_file error ! ");
    if (cert && SSL_CTX_use_certificate_file(_ctx.get(), cert, SSL_FILETYPE_PEM) <= 0)
        return fail("pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_certificate_file error ! ");
    if (key && SSL_CTX_use_PrivateKey_file(_ctx.get(), key, SSL_FILETYPE_PEM) <= 0)
        return fail("pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_PrivateKey_file error ! ");
    if (SSL_CTX_check_private_key(_ctx.get()) <= 0)
        return fail("pub_ssl_handler_t::server_use_cert error : SSL_CTX_check_private_key error ! ");
    g_log.write(log_t::L_DEBUG, "pub_ssl_handler_t::server_use_cert : load %s , %s success ! ",
                cert ? cert : "(null)", key ? key : "(null)");
    return true;
}

bool pub_ssl_handler_t::on_listen(SOCKET s, network_data_t*)
{
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_listen ", _name.c_str(), s);
    return true;
}

bool pub_ssl_handler_t::on_connect(SOCKET s, bool is_accept, const socket_addr_t& addr, network_data_t* data)
{
    openssl_ptr<SSL> ssl(_ctx ? SSL_new(_ctx.get()) : nullptr);
    if (!ssl || (is_accept ? !use_inbox(ssl.get(), s) : SSL_set_fd(ssl.get(), s) != 1)) {
        g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect error : SSL_new error ", _name.c_str(), s);
        ERR_print_errors_fp(stderr);
        return false;
    }
    if (is_accept)
        return start_accept(s, std::move(ssl), addr, data);
    // An outgoing connection belongs to one caller and goes back to blocking mode.
    non_blocking_scope_t mode(s);
    const handshake_t result = mode.ok() ? connect_handshake(s, ssl.get()) : handshake_t::failed;
    if (result != handshake_t::done) {
        log_handshake_failure(s, result, false);
        return false;
    }
    auto record = std::make_unique<ssl_data_t>(ssl.release());
    X509* peer = SSL_get1_peer_certificate(record->_ssl.get());
    log_peer_certificate(s, peer);
    record->_server_cert.reset(peer);
    _server_ssl = record.get();
    data->_ssl = record.release();
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect : ssl client(%s:%d) connect %s success!",
                _name.c_str(), s, addr.str_ip().c_str(), addr.port(), "server");
    return true;
}

// A served connection is non-blocking for good, so that no peer can hold the stream's thread in
// a read, a write or its handshake. The record goes on the connection at once: the handshake
// advances each time the client's bytes arrive (on_recieve_data) until it ends.
bool pub_ssl_handler_t::start_accept(SOCKET s, openssl_ptr<SSL> ssl, const socket_addr_t& addr,
                                     network_data_t* data)
{
    non_blocking_scope_t mode(s);
    if (!mode.ok()) {
        log_handshake_failure(s, handshake_t::failed, true);
        return false;
    }
    mode.keep();
    auto record = std::make_unique<ssl_data_t>(ssl.release());
    record->_handshake_deadline = steady_clock::now() + milliseconds(_handshake_timeout_ms);
    const handshake_t result = advance_accept(s, *record, addr);
    if (result == handshake_t::failed) {
        log_handshake_failure(s, result, true);
        return false;
    }
    data->_ssl = record.release();
    return true;
}

// One step of the server's handshake with what the client has sent so far.
pub_ssl_handler_t::handshake_t pub_ssl_handler_t::advance_accept(SOCKET s, ssl_data_t& record,
                                                                  const socket_addr_t& addr) const
{
    ERR_clear_error();
    const int r = SSL_accept(record._ssl.get());
    if (r != 1)
        return wants_io(SSL_get_error(record._ssl.get(), r)) ? handshake_t::waiting : handshake_t::failed;
    record._handshake_deadline.reset();
    X509* peer = SSL_get1_peer_certificate(record._ssl.get());
    log_peer_certificate(s, peer);
    record._client_cert.reset(peer);
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect : ssl client(%s:%d) connect me success!",
                _name.c_str(), s, addr.str_ip().c_str(), addr.port());
    return handshake_t::done;
}

void pub_ssl_handler_t::log_handshake_failure(SOCKET s, handshake_t result, bool is_accept) const
{
    if (result == handshake_t::timed_out)
        g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect error : handshake not completed within %ld ms ",
                    _name.c_str(), s, _handshake_timeout_ms);
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect error : %s error ", _name.c_str(), s,
                is_accept ? "SSL_accept" : "SSL_connect");
    // A client that leaves during the handshake (a port probe, a page that went away) is ordinary;
    // a browser that refuses the certificate is what the user must hear of.
    if (is_accept && certificate_refused(ERR_peek_error()))
        g_log.write(log_t::L_WARN, "a client refused the service's certificate (%s): run \"tokenbridge trust\", then "
                    "restart the browser", ERR_reason_error_string(ERR_peek_error()));
    if (g_log.writes(log_t::L_DEBUG))
        ERR_print_errors_fp(stderr);
    ERR_clear_error();
}

// On a non-blocking socket: a server that stays silent (or speaks too slowly) is given up after
// the time limit.
pub_ssl_handler_t::handshake_t pub_ssl_handler_t::connect_handshake(SOCKET s, SSL* ssl) const
{
    const auto deadline = steady_clock::now() + milliseconds(_handshake_timeout_ms);
    ERR_clear_error();
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1)
            return handshake_t::done;
        if (!wants_io(SSL_get_error(ssl, r)))
            return handshake_t::failed;
        switch (wait_for_peer(s, ssl, deadline)) {
        case wait_t::ready:
            continue;
        case wait_t::timed_out:
            return handshake_t::timed_out;
        case wait_t::failed:
            return handshake_t::failed;
        }
    }
}

// Waits until the socket can do what the session's last call wanted (read or write); on the
// deadline errno is ETIMEDOUT.
pub_ssl_handler_t::wait_t pub_ssl_handler_t::wait_for_peer(SOCKET s, SSL* ssl, steady_clock::time_point deadline)
{
    pollfd watch{s, static_cast<short>(SSL_want_write(ssl) ? POLLOUT : POLLIN), 0};
    for (;;) {
        const long long left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        const int ready = left > 0 ? poll(&watch, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) : 0;
        if (ready > 0)
            return wait_t::ready;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return wait_t::timed_out;
        }
        if (errno != EINTR)
            return wait_t::failed;
    }
}

void pub_ssl_handler_t::log_peer_certificate(SOCKET s, X509* cert) const
{
    if (cert == nullptr) {
        g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect : SSL_get_peer_certificate return NULL ",
                    _name.c_str(), s);
        return;
    }
    openssl_ptr<char> subject(X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0));
    openssl_ptr<char> issuer(X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0));
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_connect : SSL_get_peer_certificate subject:%s , issuer:%s",
                _name.c_str(), s, subject ? subject.get() : "NULL", issuer ? issuer.get() : "NULL");
}

bool pub_ssl_handler_t::on_disconnect(SOCKET s, network_data_t* data)
{
    if (record_of(data) != nullptr) {
        // The data layer finishes its own state while the session still exists; a connection
        // whose handshake never ended never reached it.
        if (_data_handler && record_of(data)->handshake_done())
            _data_handler->on_data_end(s, data);
        g_log.write(log_t::L_DEBUG, "%d pub_ssl_handler_t::on_disconnect : delete ssl_data", s);
        release_ssl_data(data);
    }
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_disconnect ", _name.c_str(), s);
    return true;
}

bool pub_ssl_handler_t::on_exception(SOCKET s, network_data_t* data)
{
    if (record_of(data) != nullptr)
        release_ssl_data(data);
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_ssl_handler_t::on_exception ", _name.c_str(), s);
    return true;
}

// No close_notify is sent: the stream shuts the socket down right after.
void pub_ssl_handler_t::release_ssl_data(network_data_t* data)
{
    std::unique_ptr<ssl_data_t> record(record_of(data));
    data->_ssl = nullptr;
    if (_server_ssl == record.get())
        _server_ssl = nullptr;
}

bool pub_ssl_handler_t::on_recieve_data(SOCKET s, network_data_t* data)
{
    ssl_data_t* record = record_of(data);
    if (record != nullptr && !record->handshake_done()) {
        const handshake_t result = advance_accept(s, *record, data->_sock ? data->_sock->_peer_addr : socket_addr_t());
        if (result == handshake_t::failed) {
            log_handshake_failure(s, result, true);
            return false;
        }
        // Application data that came with the client's last handshake bytes was read with them
        // and would wake nobody; otherwise the next readiness event brings it.
        if (result == handshake_t::waiting || _pending(s, data) == 0)
            return true;
    }
    return _data_handler ? _data_handler->on_data(s, data) : false;
}

bool pub_ssl_handler_t::on_tick(SOCKET s, network_data_t* data)
{
    const ssl_data_t* record = record_of(data);
    if (record != nullptr && write_late(*record)) {
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_send error : write not completed within %ld ms , close it !",
                    s, _write_timeout_ms);
        return false;
    }
    if (record == nullptr || record->handshake_done())
        return pub_socket_handler_t::on_tick(s, data);
    if (steady_clock::now() < *record->_handshake_deadline)
        return true;
    log_handshake_failure(s, handshake_t::timed_out, true);
    return false;
}

int pub_ssl_handler_t::_recv(SOCKET s, char* buffer, int len, network_data_t* data)
{
    ssl_data_t* record = record_of(data);
    if (record == nullptr || !record->_ssl) {
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_recv : _stream->_datas[%d] is NULL  ", s, s);
        errno = ENOTCONN;
        return -1;
    }
    ERR_clear_error();
    const int n = SSL_read(record->_ssl.get(), buffer, len);
    if (n > 0)
        return n;
    const int error = SSL_get_error(record->_ssl.get(), n);
    const int system_error = errno;
    // Part of a record, or a record without application data (a key update): nothing yet.
    if (wants_io(error)) {
        errno = EAGAIN;
        return -1;
    }
    if (peer_closed(error)) {
        g_log.write(log_t::L_DEBUG, "%d::pub_ssl_handler_t::_recv : SSL_read return %d!  ", s, n);
        ERR_clear_error();
    } else {
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_recv : SSL_read return %d!  ", s, n);
        ERR_print_errors_fp(stderr);
    }
    errno = failure_errno(error, system_error);
    return n;
}

int pub_ssl_handler_t::_send(SOCKET s, const char* buffer, int len) const
{
    if (_is_client)
        return send_waiting(s, buffer, len);
    ssl_data_t* record = served_record(s);
    if (record == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    // Bytes already waiting leave first: these queue up behind them.
    if (record->_unsent.empty()) {
        const int n = write_some(s, record->_ssl.get(), buffer, len);
        if (n != 0)
            return n;
        record->_retry = len;
    }
    hold(s, *record, buffer, len);
    return len;
}

bool pub_ssl_handler_t::on_writable(SOCKET s, network_data_t* data)
{
    ssl_data_t* record = record_of(data);
    if (record == nullptr || !record->handshake_done())
        return true;
    while (!record->_unsent.empty()) {
        const int len = record->_retry != 0 ? record->_retry
                                            : static_cast<int>(std::min<std::size_t>(record->_unsent.size(), INT_MAX));
        const int n = write_some(s, record->_ssl.get(), record->_unsent.data(), len);
        if (n < 0)
            return false;
        if (n == 0) {
            record->_retry = len;
            break;
        }
        record->_unsent.erase(0, static_cast<std::size_t>(n));
        record->_retry = 0;
        // The client is taking data: it has the full limit again for the rest.
        record->_write_deadline = steady_clock::now() + milliseconds(_write_timeout_ms);
    }
    if (!record->_unsent.empty()) {
        watch_for(s, *record);
        return true;
    }
    record->_write_deadline.reset();
    if (record->_closing)
        return _stream != nullptr && _stream->stop_socket(s);
    watch_for(s, *record);
    return true;
}

bool pub_ssl_handler_t::close_after_writes(SOCKET s)
{
    ssl_data_t* record = _is_client ? nullptr : served_record(s);
    if (record == nullptr || record->_unsent.empty())
        return pub_socket_handler_t::close_after_writes(s);
    record->_closing = true;
    watch_for(s, *record);
    return true;
}

bool pub_ssl_handler_t::hold_requests(SOCKET s, bool held)
{
    ssl_data_t* record = _is_client ? nullptr : served_record(s);
    if (record == nullptr)
        return false;
    record->_held = held;
    watch_for(s, *record);
    return true;
}

// One SSL_write: len, 0 when the socket has no room (the session then expects the same bytes
// again), -1 on an error.
int pub_ssl_handler_t::write_some(SOCKET s, SSL* ssl, const char* buffer, int len) const
{
    ERR_clear_error();
    const int n = SSL_write(ssl, buffer, len);
    if (n > 0)
        return n;
    const int error = SSL_get_error(ssl, n);
    const int system_error = errno;
    if (wants_io(error))
        return 0;
    g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_send : SSL_write return %d!  ", s, n);
    ERR_print_errors_fp(stderr);
    errno = failure_errno(error, system_error);
    return -1;
}

void pub_ssl_handler_t::hold(SOCKET s, ssl_data_t& record, const char* buffer, int len) const
{
    record._unsent.append(buffer, static_cast<std::size_t>(len));
    if (!record._write_deadline)
        record._write_deadline = steady_clock::now() + milliseconds(_write_timeout_ms);
    watch_for(s, record);
}

// Room to write while bytes wait; requests only while the client takes its replies, so that a
// client that stops reading cannot make the service hold more than about _max_unsent for it.
// Bytes read ahead while reading was stopped wait in the session: when it resumes, the stream is
// told to serve the connection at once.
void pub_ssl_handler_t::watch_for(SOCKET s, ssl_data_t& record) const
{
    const bool reading = !record._closing && !record._held && record._unsent.size() < _max_unsent;
    const bool writing = !record._unsent.empty();
    if (reading == record._reading && writing == record._writing)
        return;
    const bool resumed = reading && !record._reading && held_bytes(record) > 0;
    if (_stream == nullptr || !_stream->set_interest(s, reading, writing, resumed))
        return;
    record._reading = reading;
    record._writing = writing;
}

bool pub_ssl_handler_t::write_late(const ssl_data_t& record) const
{
    return record._write_deadline && steady_clock::now() >= *record._write_deadline;
}

// Client role: the connection belongs to one caller, which waits for the server within the limit.
int pub_ssl_handler_t::send_waiting(SOCKET s, const char* buffer, int len) const
{
    if (_server_ssl == nullptr || !_server_ssl->_ssl) {
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_send : ssl_data == NULL  ", s);
        errno = ENOTCONN;
        return -1;
    }
    SSL* ssl = _server_ssl->_ssl.get();
    const auto deadline = steady_clock::now() + milliseconds(_write_timeout_ms);
    for (;;) {
        // A retry after a wait repeats the same buffer and length, as the session requires.
        const int n = write_some(s, ssl, buffer, len);
        if (n != 0)
            return n;
        const wait_t waited = wait_for_peer(s, ssl, deadline);
        if (waited == wait_t::timed_out)
            return give_up_write(s);
        if (waited == wait_t::failed)
            return -1;
    }
}

// The writers above do not all look at the result, so the connection is ended here: shut down,
// the stream finds it at its end of stream on its next pass and removes it.
int pub_ssl_handler_t::give_up_write(SOCKET s) const
{
    g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_send error : write not completed within %ld ms , close it !", s,
                _write_timeout_ms);
    ::shutdown(s, SHUT_RDWR);
    errno = ETIMEDOUT;
    return -1;
}

ssl_data_t* pub_ssl_handler_t::served_record(SOCKET s) const
{
    const network_datas_t* table = _stream ? &_stream->_datas : nullptr;
    const auto found = table ? table->find(s) : network_datas_t::const_iterator();
    if (table == nullptr || found == table->end()) {
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_send : _stream->_datas[%d] not found  ", s, s);
        return nullptr;
    }
    ssl_data_t* record = record_of(found->second);
    if (record == nullptr || !record->_ssl || !record->handshake_done()) {
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_send : _stream->_datas[%d] is NULL  ", s, s);
        return nullptr;
    }
    return record;
}

// None while reading is stopped: what the session holds then waits until it resumes.
int pub_ssl_handler_t::_pending(SOCKET, network_data_t* data)
{
    const ssl_data_t* record = record_of(data);
    if (record == nullptr || !record->_ssl || !record->_reading)
        return 0;
    return static_cast<int>(std::min<std::size_t>(held_bytes(*record), INT_MAX));
}

// Decrypted bytes not taken yet, and bytes read ahead not yet decrypted.
std::size_t pub_ssl_handler_t::held_bytes(const ssl_data_t& record)
{
    SSL* ssl = record._ssl.get();
    return ssl == nullptr ? 0 : static_cast<std::size_t>(SSL_pending(ssl)) + inbox_size(ssl);
}

int pub_ssl_handler_t::_read(SOCKET s, char* buffer, int len, network_data_t* data)
{
    if (len == 0)
        return 0;
    const auto deadline = steady_clock::now() + milliseconds(_write_timeout_ms);
    for (int done = 0; done < len;) {
        const int r = _recv(s, buffer + done, len - done, data);
        if (would_block(r) && wait_for_peer(s, record_of(data)->_ssl.get(), deadline) == wait_t::ready)
            continue;
        if (r < 0) {
            g_log.write(log_t::L_ERROR, ":%d::pub_ssl_handler_t::_read error : _recv return SOCKET_ERROR : %s !", s,
                        last_error_text().c_str());
            return -1;
        }
        if (r == 0) {
            // The peer closed: an ordinary end of a connection.
            g_log.write(log_t::L_DEBUG, "%d::pub_ssl_handler_t::_read error : _recv return 0 !", s);
            return 0;
        }
        done += r;
    }
    return len;
}

int pub_ssl_handler_t::_write(SOCKET s, const char* buffer, int len) const
{
    const int result = write_whole(s, buffer, len);
    if (result < 0)
        g_log.write(log_t::L_ERROR, ":%d::pub_ssl_handler_t::_write error : _send return SOCKET_ERROR : %s !", s,
                    last_error_text().c_str());
    else if (result == 0)
        g_log.write(log_t::L_ERROR, "%d::pub_ssl_handler_t::_write error : _send return 0 !", s);
    return result;
}
