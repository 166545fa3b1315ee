/*
 * Tests the TLS socket handler in its server and client roles, either behind a stream serving an
 * echo handler on loopback or driven call by call on a connection the test accepts itself. A
 * certificate, its key and the key of another certificate come from one tls_fixture_t made for the
 * whole suite, and SIGPIPE is ignored so that writes to a closed peer fail with an error instead
 * of ending the process. The tests cover the handshake, reading ahead of records, releasing the
 * session once, refusing plain text, the handshake and write time limits, certificate loading, and
 * how _recv, _read and _pending report data, waiting and errors.
 */
#include "pub_ssl_handler_t.h"

#include "pub_socket_stream_t.h"
#include "stdout_capture.h"
#include "test_settings.h"
#include "tls_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Echoes every byte back, draining what the TLS session already decrypted before returning, since
// such bytes never make the socket readable again. A read that finds nothing yet keeps the
// connection for its next readiness event.
class echo_handler_t : public pub_i_data_handler_t {
public:
    // Reads until _pending reports nothing left; for example a 10,000-byte record comes out as
    // 4096, 4096 and 1808 bytes within one call. End of stream, an error or a short write returns
    // false and ends the connection.
    bool on_data(SOCKET s, network_data_t* data) override
    {
        ++events;
        do {
            char buffer[4096];
            const int n = _sock_h->_recv(s, buffer, sizeof(buffer), data);
            if (would_block(n))
                return true;
            if (n <= 0)
                return false;
            if (_sock_h->_write(s, buffer, n) != n)
                return false;
        } while (_sock_h->_pending(s, data) > 0);
        return true;
    }
    // Counts separately the ends whose record still carries a live session, showing that the data
    // layer is ended before the TLS layer frees its session.
    bool on_data_end(SOCKET, network_data_t* data) override
    {
        if (data->_ssl != nullptr && static_cast<ssl_data_t*>(data->_ssl)->_ssl != nullptr)
            ++ends_with_session;
        ++ends;
        return true;
    }
    // Counts every call to on_data, including those that found nothing to read yet.
    std::atomic<int> events{0};
    std::atomic<int> ends{0};
    std::atomic<int> ends_with_session{0};
};

class tls_handler_test : public testing::Test {
protected:
    // Runs once for the suite: the fixture's material is shared by every test and freed in
    // TearDownTestSuite.
    static void SetUpTestSuite()
    {
        std::signal(SIGPIPE, SIG_IGN);
        material = new tls_fixture_t();
    }
    static void TearDownTestSuite()
    {
        delete material;
        material = nullptr;
    }
    static tls_fixture_t* material;
};

tls_fixture_t* tls_handler_test::material = nullptr;

// A TLS echo server on 127.0.0.1 with a port of the system's choice, served by its own stream.
class echo_server_t {
public:
    // ssl is given the echo handler and echo is given ssl back, then the stream is bound to ssl
    // before serve_tls starts serving on a free port; a port of -1 means setup failed, which each
    // test asserts through ok.
    explicit echo_server_t(const tls_fixture_t& material, const settings_t& settings = settings_t())
        : ssl(&echo, settings)
    {
        echo._sock_h = &ssl;
        stream.init(&ssl);
        port = serve_tls(ssl, stream, material);
        ok = port != -1;
    }
    // Stops the loop and waits for its thread to end while the handlers it calls still exist.
    ~echo_server_t()
    {
        stream.stop();
        stream.wait();
    }

    echo_handler_t echo;
    pub_ssl_handler_t ssl;
    pub_socket_stream_t stream;
    int port = -1;
    bool ok = false;
};

// Waits (within a generous bound) until bytes or the end of the stream arrive on a socket.
bool readable(int fd)
{
    // True when poll reports the socket within 20 s, which includes end of stream; false on
    // time-out or poll error.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20000) == 1;
}

// Drives an accepted connection's handshake as the stream would, one readiness event at a time.
bool finish_handshake(pub_ssl_handler_t& handler, int s, network_data_t& data)
{
    // Each round waits for the socket to become readable and hands it to on_recieve_data, as the
    // stream does on a readiness event, until the record's handshake is done; a missing record
    // means the handler dropped the connection.
    for (;;) {
        const auto* record = static_cast<ssl_data_t*>(data._ssl);
        if (record == nullptr)
            return false;
        if (record->handshake_done())
            return true;
        if (!readable(s) || !handler.on_recieve_data(s, &data))
            return false;
    }
}

// Waits until the server ends the connection: end of stream or reset, not a read time-out.
bool closed_by_peer(int fd)
{
    // Discards the bytes it reads; a receive time-out or any other error returns false, so only a
    // real close by the server counts.
    char buffer[512];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

TEST_F(tls_handler_test, handshake_then_data_both_ways_then_one_end_per_connection)
{
    stdout_capture captured;
    echo_server_t server(*material);
    ASSERT_TRUE(server.ok);

    tls_client_t client;
    ASSERT_TRUE(client.connect(server.port, material->cert_path())) << client.error();
    ASSERT_TRUE(client.send("hello"));
    EXPECT_EQ(client.receive(5), "hello");

    // One TLS record larger than a single 4096-byte read of the data handler.
    std::string large(10000, '\0');
    // Letters cycling from a to z, so a lost or misordered chunk changes the echo.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(client.send(large));
    EXPECT_EQ(client.receive(large.size()), large);

    client.close();
    // client.close() ends the connection on the server, which must call on_data_end exactly once.
    EXPECT_TRUE(wait_until([&] { return server.echo.ends == 1; }));
    server.stream.stop();
    server.stream.wait();
    const std::string out = captured.take();

    EXPECT_EQ(server.echo.ends, 1);
    EXPECT_EQ(server.echo.ends_with_session, 1) << "the data layer ends before the session is released";
    EXPECT_TRUE(contains(out, "::pub_ssl_handler_t::on_connect : ssl client(127.0.0.1:")) << out;
    EXPECT_TRUE(contains(out, "connect me success!")) << out;
    // The test client presents no certificate, so the server logs a null peer certificate.
    EXPECT_TRUE(contains(out, "::pub_ssl_handler_t::on_connect : SSL_get_peer_certificate return NULL ")) << out;
    EXPECT_TRUE(contains(out, " pub_ssl_handler_t::on_disconnect : delete ssl_data\n")) << out;
}

// The server reads ahead: one read takes every record the socket holds, and those after the
// first wait in the connection's inbox, where no readiness event announces them.
TEST_F(tls_handler_test, records_that_arrive_together_are_all_served_at_once)
{
    echo_server_t server(*material);
    ASSERT_TRUE(server.ok);
    tls_client_t client;
    ASSERT_TRUE(client.connect(server.port, "", 5000)) << client.error();
    ASSERT_TRUE(client.send("warm"));
    ASSERT_EQ(client.receive(4), "warm");
    std::string records;
    for (const char* text : {"one", "two", "three"})
        records += client.seal(text);  // in order: each record has the next sequence number
    ASSERT_FALSE(records.empty());
    // The three records go out in one send, so the server's first read can take them all; 11 bytes
    // is 3 + 3 + 5.
    ASSERT_EQ(send(client.fd(), records.data(), records.size(), 0), static_cast<ssize_t>(records.size()));
    EXPECT_EQ(client.receive(11), "onetwothree");
}

// The client is still connected at stop, so stop releases the connection: one end, with the
// session still attached.
TEST_F(tls_handler_test, connection_still_open_at_stop_is_released_once)
{
    echo_server_t server(*material);
    ASSERT_TRUE(server.ok);
    tls_client_t client;
    ASSERT_TRUE(client.connect(server.port)) << client.error();
    ASSERT_TRUE(client.send("x"));
    ASSERT_EQ(client.receive(1), "x");
    server.stream.stop();
    server.stream.wait();
    EXPECT_EQ(server.echo.ends, 1);
    EXPECT_EQ(server.echo.ends_with_session, 1);
}

// A plain HTTP request makes SSL_accept fail and the server closes that connection; a TLS client
// connected afterwards is still served and is the only one that reaches on_data_end.
TEST_F(tls_handler_test, plain_text_client_is_refused_and_server_keeps_serving)
{
    echo_server_t server(*material);
    ASSERT_TRUE(server.ok);

    stdout_capture captured;
    fd_guard plain = connect_loopback(server.port);
    ASSERT_TRUE(send_text(plain.get(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(closed_by_peer(plain.get()));

    tls_client_t client;
    ASSERT_TRUE(client.connect(server.port)) << client.error();
    ASSERT_TRUE(client.send("still here"));
    EXPECT_EQ(client.receive(10), "still here");
    client.close();
    ASSERT_TRUE(wait_until([&] { return server.echo.ends == 1; }));
    const std::string out = captured.take();

    EXPECT_TRUE(contains(out, "::pub_ssl_handler_t::on_connect error : SSL_accept error ")) << out;
    EXPECT_EQ(server.echo.ends, 1) << "a connection without a session never reaches the data handler";
}

// With a 500 ms handshake limit, a client that connects and never sends is closed by the server,
// while a TLS client connecting in the meantime is served.
TEST_F(tls_handler_test, silent_peer_is_dropped_after_the_handshake_limit)
{
    echo_server_t server(*material, settings_with({{setting_id::handshake_timeout_ms, "500"}}));
    ASSERT_TRUE(server.ok);

    stdout_capture captured;
    fd_guard silent = connect_loopback(server.port);
    // closed_by_peer blocks, so it runs on its own thread while the other client is served.
    auto silent_closed = std::async(std::launch::async, [fd = silent.get()] { return closed_by_peer(fd); });

    tls_client_t client;
    ASSERT_TRUE(client.connect(server.port)) << client.error();
    ASSERT_TRUE(client.send("served"));
    EXPECT_EQ(client.receive(6), "served");
    EXPECT_TRUE(silent_closed.get());
    const std::string out = captured.take();

    EXPECT_TRUE(contains(out, "::pub_ssl_handler_t::on_connect error : handshake not completed within 500 ms ")) << out;
}

// One row of server_use_cert inputs: whether init_ssl runs first, which file each path names (none
// meaning a null path), and the expected result and log text.
struct use_cert_case {
    const char* name;
    bool init_first;
    enum path_t { none, cert, key, other_key, missing } ca, cert_file, key_file;
    bool expected;
    const char* message;
};

TEST_F(tls_handler_test, server_use_cert_loads_matching_material_only)
{
    const std::string missing = material->dir() + "/absent.pem";
    // The c_str pointers stay valid for the loop because material and missing outlive it.
    auto path = [&](use_cert_case::path_t p) -> const char* {
        switch (p) {
        case use_cert_case::cert: return material->cert_path().c_str();
        case use_cert_case::key: return material->key_path().c_str();
        case use_cert_case::other_key: return material->mismatched_key_path().c_str();
        case use_cert_case::missing: return missing.c_str();
        case use_cert_case::none: break;
        }
        return nullptr;
    };
    using c = use_cert_case;
    // A certificate file alone, or a chain file alone, succeeds with the matching key; the key of
    // another certificate fails when the key is loaded, and with nothing given the key check
    // fails.
    const use_cert_case cases[] = {
        {"before init_ssl", false, c::none, c::cert, c::key, false,
         "pub_ssl_handler_t::server_use_cert error : please call init_ssl first ! "},
        {"nothing given", true, c::none, c::none, c::none, false,
         "pub_ssl_handler_t::server_use_cert error : SSL_CTX_check_private_key error ! "},
        {"key of another certificate", true, c::none, c::cert, c::other_key, false,
         "pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_PrivateKey_file error ! "},
        {"missing chain file", true, c::missing, c::cert, c::key, false,
         "pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_certificate_file error ! "},
        {"missing certificate", true, c::none, c::missing, c::key, false,
         "pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_certificate_file error ! "},
        {"missing key", true, c::none, c::cert, c::missing, false,
         "pub_ssl_handler_t::server_use_cert error : SSL_CTX_use_PrivateKey_file error ! "},
        {"certificate and its key", true, c::none, c::cert, c::key, true, " success ! "},
        {"chain file and key", true, c::cert, c::none, c::key, true, " success ! "},
    };
    for (const auto& tc : cases) {
        pub_ssl_handler_t handler;
        if (tc.init_first) {
            ASSERT_TRUE(handler.init_ssl(false));
        }
        stdout_capture captured;
        const bool loaded = handler.server_use_cert(path(tc.ca), path(tc.cert_file), path(tc.key_file));
        const std::string out = captured.take();
        EXPECT_EQ(loaded, tc.expected) << tc.name;
        EXPECT_TRUE(contains(out, tc.message)) << tc.name << ": " << out;
    }
}

// server_use_cert refuses the mismatched key, yet the stream is started; no handshake then
// completes, the client's connect fails and the data handler never sees the connection.
TEST_F(tls_handler_test, server_with_mismatched_key_completes_no_handshake)
{
    echo_handler_t echo;
    pub_ssl_handler_t ssl(&echo);
    echo._sock_h = &ssl;
    pub_socket_stream_t stream;
    stream.init(&ssl);
    ASSERT_TRUE(ssl.init_ssl(false));
    EXPECT_FALSE(ssl.server_use_cert(nullptr, material->cert_path().c_str(), material->mismatched_key_path().c_str()));
    const int port = bound_port(stream.listen_on(socket_addr_t("127.0.0.1", 0)));
    ASSERT_TRUE(stream.start());

    tls_client_t client;
    EXPECT_FALSE(client.connect(port));
    stream.stop();
    stream.wait();
    EXPECT_EQ(echo.ends, 0);
}

// A connection accepted by the test itself, so that the handler's transport can be driven directly.
class direct_connection_t {
public:
    direct_connection_t() : _listener(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(_listener.get(), 4);
        port = bound_port(_listener.get());
    }
    // Blocks until a client connects and keeps the accepted descriptor, which the test hands to
    // the handler itself.
    int accept_one()
    {
        _accepted.reset(accept(_listener.get(), nullptr, nullptr));
        return _accepted.get();
    }
    int port = -1;

private:
    fd_guard _listener;
    fd_guard _accepted;
};

// A client thread sends "hello world", then "1234" and shuts down, each step released by a
// promise, so the test controls what the server has decrypted when it calls _pending, _recv and
// _read.
TEST_F(tls_handler_test, pending_reports_decrypted_bytes_and_read_stops_at_close)
{
    echo_handler_t data_handler;
    pub_ssl_handler_t handler(&data_handler);
    ASSERT_TRUE(handler.init_ssl(false));
    ASSERT_TRUE(handler.server_use_cert(nullptr, material->cert_path().c_str(), material->key_path().c_str()));
    direct_connection_t connection;

    std::promise<void> send_first;
    std::promise<void> send_rest;
    std::promise<void> done;
    auto peer = std::async(std::launch::async, [&] {
        tls_client_t client;
        if (!client.connect(connection.port))
            return false;
        // After the server's handshake, which would otherwise read these bytes ahead with its own.
        send_first.get_future().wait_for(20s);
        client.send("hello world");
        send_rest.get_future().wait_for(20s);
        client.send("1234");
        client.shutdown();
        done.get_future().wait_for(20s);
        return true;
    });

    const int s = connection.accept_one();
    ASSERT_GE(s, 0);
    network_data_t data;
    ASSERT_TRUE(handler.on_connect(s, true, socket_addr_t("127.0.0.1", 1), &data));
    ASSERT_TRUE(finish_handshake(handler, s, data));

    char buffer[16] = {};
    EXPECT_EQ(handler._pending(s, &data), 0);
    send_first.set_value();
    ASSERT_TRUE(readable(s));
    // Reading one byte decrypts the whole record, so the other 10 bytes of "hello world" now sit
    // in the session, as _pending reports.
    ASSERT_EQ(handler._recv(s, buffer, 1, &data), 1);
    EXPECT_EQ(buffer[0], 'h');
    EXPECT_EQ(handler._pending(s, &data), 10);
    ASSERT_EQ(handler._read(s, buffer, 10, &data), 10);
    EXPECT_EQ(std::string(buffer, 10), "ello world");
    EXPECT_EQ(handler._pending(s, &data), 0);
    // A zero-length read returns 0 while the connection is still open.
    EXPECT_EQ(handler._read(s, buffer, 0, &data), 0);

    send_rest.set_value();
    // _read asks for 10, gets only the 4 bytes of "1234" before the close, and returns 0 rather
    // than a partial count.
    EXPECT_EQ(handler._read(s, buffer, 10, &data), 0) << "the peer closed after 4 of 10 bytes";
    done.set_value();
    EXPECT_TRUE(peer.get());

    EXPECT_TRUE(handler.on_disconnect(s, &data));
    EXPECT_EQ(data._ssl, nullptr);
    // A second on_disconnect finds _ssl already null, returns true and does not end the data layer
    // again, so ends stays 1.
    EXPECT_TRUE(handler.on_disconnect(s, &data));
    EXPECT_EQ(data_handler.ends, 1);
    EXPECT_EQ(data_handler.ends_with_session, 1);
    EXPECT_EQ(handler._pending(s, &data), 0);
    // With the session gone, _recv reports -1.
    EXPECT_EQ(handler._recv(s, buffer, 1, &data), -1);
}

// In the client role on_connect runs the handshake itself: the session is stored on the record and
// as _server_ssl, the socket goes back to blocking, and the server certificate's subject and
// issuer are logged.
TEST_F(tls_handler_test, client_role_talks_to_the_server)
{
    echo_server_t server(*material);
    ASSERT_TRUE(server.ok);
    pub_ssl_handler_t client;
    ASSERT_TRUE(client.init_ssl(true));

    fd_guard connection = connect_loopback(server.port);
    const int s = connection.get();
    network_data_t data;
    stdout_capture captured;
    ASSERT_TRUE(client.on_connect(s, false, socket_addr_t("127.0.0.1", static_cast<short>(server.port)), &data));
    const std::string out = captured.take();
    EXPECT_EQ(client._server_ssl, data._ssl);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK) << "an outgoing connection goes back to blocking mode";
    EXPECT_TRUE(contains(out, "SSL_get_peer_certificate subject:/CN=localhost , issuer:/CN=localhost")) << out;
    EXPECT_TRUE(contains(out, "connect server success!")) << out;

    // The server echoes, so the four bytes written come back through _read on the same session.
    ASSERT_EQ(client._write(s, "ping", 4), 4);
    char buffer[4];
    ASSERT_EQ(client._read(s, buffer, 4, &data), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    EXPECT_TRUE(client.on_disconnect(s, &data));
    EXPECT_EQ(client._server_ssl, nullptr);
    EXPECT_EQ(data._ssl, nullptr);
}

// Socket 77 has no record in the stream and the client role has no session, so _send and _write
// both return -1 with the matching log line.
TEST_F(tls_handler_test, send_without_a_session_fails)
{
    pub_ssl_handler_t server_role;
    ASSERT_TRUE(server_role.init_ssl(false));
    pub_socket_stream_t stream;
    stream.init(&server_role);
    pub_ssl_handler_t client_role;
    ASSERT_TRUE(client_role.init_ssl(true));

    struct {
        const char* name;
        const pub_ssl_handler_t& handler;
        const char* message;
    } const cases[] = {
        {"socket unknown to the stream", server_role, "77::pub_ssl_handler_t::_send : _stream->_datas[77] not found  "},
        {"client without a connection", client_role, "77::pub_ssl_handler_t::_send : ssl_data == NULL  "},
    };
    for (const auto& tc : cases) {
        stdout_capture captured;
        EXPECT_EQ(tc.handler._send(77, "x", 1), -1) << tc.name;
        EXPECT_EQ(tc.handler._write(77, "x", 1), -1) << tc.name;
        const std::string out = captured.take();
        EXPECT_TRUE(contains(out, tc.message)) << tc.name << ": " << out;
    }
}

// The peer goes silent in the middle of a record, or after a record that carries no application
// data. The stream's one thread must go on serving everybody else, and the silent connection is
// kept: when it completes its record it gets its answer.
TEST_F(tls_handler_test, a_peer_silent_inside_a_record_holds_up_no_one)
{
    struct silent_case {
        const char* what;
        size_t cut;  // bytes of the record sent before the silence; 0: a key update instead
    };
    const silent_case cases[] = {
        {"three bytes of a record header", 3},
        {"a record header and part of its body", 9},
        {"a key update, which carries no application data", 0},
    };
    for (const silent_case& c : cases) {
        SCOPED_TRACE(c.what);
        echo_server_t server(*material);
        ASSERT_TRUE(server.ok);
        tls_client_t silent;
        ASSERT_TRUE(silent.connect(server.port)) << silent.error();
        std::string rest;
        if (c.cut == 0) {
            ASSERT_TRUE(silent.key_update());
        } else {
            const std::string record = silent.seal("held");
            ASSERT_GT(record.size(), c.cut);
            ASSERT_TRUE(send_text(silent.fd(), record.substr(0, c.cut)));
            rest = record.substr(c.cut);
        }
        // The server has had its readiness event for the silent connection and returned from it;
        // otherwise the other client could not be served next.
        ASSERT_TRUE(wait_until([&] { return server.echo.events >= 1; }));

        tls_client_t other;
        ASSERT_TRUE(other.connect(server.port, "", 5000)) << other.error();
        ASSERT_TRUE(other.send("not held up"));
        EXPECT_EQ(other.receive(11), "not held up");

        if (c.cut == 0) {
            ASSERT_TRUE(silent.send("held"));
        } else {
            ASSERT_TRUE(send_text(silent.fd(), rest));
        }
        // Completing the record yields the echo, and ends staying 0 shows that the silent
        // connection was never dropped.
        EXPECT_EQ(silent.receive(4), "held");
        EXPECT_EQ(server.echo.ends, 0);
    }
}

// With a 300 ms write limit, a client that sends without reading is ended once the server's echo
// stays blocked that long, while the other client is still served.
TEST_F(tls_handler_test, a_peer_that_stops_reading_is_ended_after_the_write_limit)
{
    echo_server_t server(*material, settings_with({{setting_id::write_timeout_ms, "300"}}));
    ASSERT_TRUE(server.ok);
    tls_client_t other;
    ASSERT_TRUE(other.connect(server.port)) << other.error();

    stdout_capture captured;
    tls_client_t hog;
    ASSERT_TRUE(hog.connect(server.port)) << hog.error();
    // A small receive window, so that the echo fills the socket buffers long before the flood ends.
    const int window = 4096;
    setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    // A send time-out, so a server that stopped reading without closing shows as a failed send
    // rather than a hang.
    const timeval send_limit{20, 0};
    setsockopt(hog.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
    // Returns true as soon as a send fails, meaning the server has closed; false if all 32 MB went
    // through.
    auto flood = std::async(std::launch::async, [&hog] {
        const std::string chunk(65536, 'f');
        for (int i = 0; i < 512; ++i) {  // 32 MB: far more than the buffers on the way hold
            if (!hog.send(chunk))
                return true;
        }
        return false;
    });
    ASSERT_TRUE(wait_until([&] { return server.echo.ends == 1; }));
    EXPECT_TRUE(flood.get()) << "the server went on taking data";
    EXPECT_TRUE(closed_by_peer(hog.fd()));

    ASSERT_TRUE(other.send("still served"));
    EXPECT_EQ(other.receive(12), "still served");
    const std::string out = captured.take();
    EXPECT_TRUE(contains(out, "::pub_ssl_handler_t::_send error : write not completed within 300 ms , close it !")) << out;
    EXPECT_EQ(server.echo.ends, 1);
}

// A connection served by a handler the test drives directly: accepted, handshaken, non-blocking.
struct served_connection_t {
    // The client's connect runs on another thread because its handshake needs the server side,
    // driven here by finish_handshake, to progress at the same time. Failures are EXPECTs, which a
    // constructor can report, so tests check HasFailure() before using the connection.
    explicit served_connection_t(const tls_fixture_t& material, const settings_t& settings = settings_t())
        : handler(&data_handler, settings)
    {
        EXPECT_TRUE(handler.init_ssl(false));
        EXPECT_TRUE(handler.server_use_cert(nullptr, material.cert_path().c_str(), material.key_path().c_str()));
        auto connected = std::async(std::launch::async, [&] { return client.connect(connection.port); });
        s = connection.accept_one();
        EXPECT_GE(s, 0);
        EXPECT_TRUE(handler.on_connect(s, true, socket_addr_t("127.0.0.1", 1), &data));
        EXPECT_TRUE(finish_handshake(handler, s, data));
        EXPECT_TRUE(connected.get()) << client.error();
        EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK) << "a served connection stays non-blocking";
    }
    // Releases the session, which also ends the data handler's part of the connection.
    ~served_connection_t() { handler.on_disconnect(s, &data); }

    echo_handler_t data_handler;
    pub_ssl_handler_t handler;
    direct_connection_t connection;
    tls_client_t client;
    network_data_t data;
    int s = -1;
};

// On a served connection _recv never waits: "nothing yet" (-1, EAGAIN) is told apart from data,
// and an error stays an error even right after a read that found nothing.
TEST_F(tls_handler_test, recv_on_a_served_connection_tells_nothing_yet_from_data_and_errors)
{
    served_connection_t served(*material);
    ASSERT_FALSE(HasFailure());
    pub_ssl_handler_t& handler = served.handler;
    tls_client_t& client = served.client;
    const int s = served.s;
    network_data_t& data = served.data;
    char buffer[16];
    // Before any data, _recv returns -1 with EAGAIN, which would_block recognises.
    int n = handler._recv(s, buffer, sizeof(buffer), &data);
    EXPECT_TRUE(would_block(n)) << n;

    const std::string record = client.seal("held");
    // Three bytes are less than a record header, so the read finds nothing complete to decrypt.
    ASSERT_TRUE(send_text(client.fd(), record.substr(0, 3)));
    ASSERT_TRUE(readable(s));
    n = handler._recv(s, buffer, sizeof(buffer), &data);
    EXPECT_TRUE(would_block(n)) << n;
    ASSERT_TRUE(send_text(client.fd(), record.substr(3)));
    ASSERT_TRUE(readable(s));
    ASSERT_EQ(handler._recv(s, buffer, sizeof(buffer), &data), 4);
    EXPECT_EQ(std::string(buffer, 4), "held");

    std::string forged = client.seal("evil");
    // Flipping the lowest bit of the last byte breaks the record's authentication while its
    // framing stays intact.
    forged.back() = static_cast<char>(forged.back() ^ 1);
    ASSERT_TRUE(send_text(client.fd(), forged.substr(0, 3)));
    ASSERT_TRUE(readable(s));
    n = handler._recv(s, buffer, sizeof(buffer), &data);
    // Half a forged record is still only "nothing yet": the fault can show only once the record is
    // complete.
    EXPECT_TRUE(would_block(n)) << n;
    ASSERT_TRUE(send_text(client.fd(), forged.substr(3)));
    ASSERT_TRUE(readable(s));
    stdout_capture captured;
    n = handler._recv(s, buffer, sizeof(buffer), &data);
    EXPECT_LT(n, 0);
    EXPECT_FALSE(would_block(n)) << "a record that fails to decrypt is an error";
    EXPECT_TRUE(contains(captured.take(), "::pub_ssl_handler_t::_recv : SSL_read return -1!  "));
}

// With write_timeout_ms at 200, _read waits that long for the rest of its four bytes, then fails
// with the time-out text, errno 110.
TEST_F(tls_handler_test, read_of_a_served_connection_waits_within_the_limit)
{
    served_connection_t served(*material, settings_with({{setting_id::write_timeout_ms, "200"}}));
    ASSERT_FALSE(HasFailure());
    pub_ssl_handler_t& handler = served.handler;
    tls_client_t& client = served.client;
    const int s = served.s;
    network_data_t& data = served.data;

    ASSERT_TRUE(client.send("ab"));
    char buffer[4];
    stdout_capture captured;
    EXPECT_EQ(handler._read(s, buffer, 4, &data), -1) << "two of four bytes, then silence";
    const std::string out = captured.take();
    EXPECT_TRUE(contains(out, ":" + std::to_string(s) +
                                  "::pub_ssl_handler_t::_read error : _recv return SOCKET_ERROR : "
                                  "get_errno_string : 110:Connection timed out !")) << out;
}

// The session that the handshake of connect() hung on the record goes with the stream, through
// the handler, when the stream never ran.
TEST_F(tls_handler_test, a_client_stream_that_never_ran_releases_its_session)
{
    // The stream lives only in the inner block and never runs; leaving the block must release the
    // session through the handler, with the session still attached when the data layer ends, and
    // clear the handler's _server_ssl and _stream.
    echo_server_t server(*material);
    ASSERT_TRUE(server.ok);
    echo_handler_t data_handler;
    pub_ssl_handler_t client(&data_handler);
    data_handler._sock_h = &client;
    ASSERT_TRUE(client.init_ssl(true));
    {
        pub_socket_stream_t stream;
        stream.init(&client);
        stdout_capture captured;
        ASSERT_NE(stream.connect(socket_addr_t("127.0.0.1", static_cast<short>(server.port)), 5000), -1);
        ASSERT_NE(client._server_ssl, nullptr);
    }
    EXPECT_EQ(data_handler.ends_with_session, 1);
    EXPECT_EQ(client._server_ssl, nullptr);
    EXPECT_EQ(client._stream, nullptr);
}

}  // namespace
