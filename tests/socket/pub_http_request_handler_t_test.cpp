#include "pub_http_request_handler_t.h"

#include "manual_clock.h"
#include "pub_ssl_handler_t.h"
#include "scripted_socket_handler.h"
#include "test_settings.h"
#include "stdout_capture.h"
#include "tls_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Records what reaches the application's hooks.
class recording_text_task_t : public task_ws_recv_text_t {
public:
    using task_ws_recv_text_t::task_ws_recv_text_t;

    bool on_text(http_data_t*, std::string& text) override
    {
        texts.push_back(text);
        return true;
    }
    bool on_close(http_data_t*) override
    {
        ++closes;
        return true;
    }

    std::vector<std::string> texts;
    int closes = 0;
};

class recording_handshake_task_t : public task_ws_handshake_t {
public:
    bool on_handshark(http_data_t*, std::string path) override
    {
        paths.push_back(path);
        return true;
    }

    std::vector<std::string> paths;
};

// A client frame; masked unless the key is empty.
std::string frame(int opcode, const std::string& payload, bool fin = true, const std::string& key = "k3y!")
{
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char mask_bit = key.empty() ? 0 : static_cast<char>(0x80);
    const size_t n = payload.size();
    if (n <= 125) {
        out += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((static_cast<unsigned long long>(n) >> (8 * i)) & 0xFF);
    }
    out += key;
    for (size_t i = 0; i < n; ++i)
        out += key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

// A server frame as the tasks must write it: never masked.
std::string server_frame(int opcode, const std::string& payload)
{
    return frame(opcode, payload, true, "");
}

std::string close_payload(int code)
{
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string text_of(size_t n)
{
    std::string text(n, ' ');
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

const char* const upgrade_request = "GET /chat HTTP/1.1\r\n"
                                    "Host: server.example.com\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";

// Reader, router and the application's two tasks over one scripted connection.
struct router_rig_t {
    explicit router_rig_t(const settings_t& settings = settings_t())
        : transport(&reader), reader(&transport), router(&reader, nullptr), text_task(settings)
    {
        stream.init(&transport);
        reader.add_handler(&router);
        reader.set_clock(clock.source());
        router.add_task(TASK_HANDSHAKE, &handshake);
        router.add_task(TASK_TEXT, &text_task);
    }
    ~router_rig_t() { end(); }

    bool deliver(const std::vector<std::string>& records) { return deliver_records(transport, reader, conn, records); }
    bool deliver(const std::string& record) { return deliver(std::vector<std::string>{record}); }

    // Upgrades the connection and forgets the 101 reply.
    void open()
    {
        ASSERT_TRUE(deliver(upgrade_request));
        transport.forget_writes();
    }
    void end() { reader.on_data_end(conn.sock(), conn.data()); }

    manual_clock clock;
    pub_socket_stream_t stream;
    scripted_socket_handler_t transport;
    pub_http_server_handler_t reader;
    pub_http_request_handler_t router;
    recording_handshake_task_t handshake;
    recording_text_task_t text_task;
    scripted_connection_t conn;
};

class ws_router_test : public ::testing::Test, public router_rig_t {};

// Messages of at most 1000 bytes; 30 ms for the peer's answer to our close.
class ws_limit_test : public ::testing::Test, public router_rig_t {
public:
    ws_limit_test()
        : router_rig_t(settings_with({{setting_id::max_message, "1000"}, {setting_id::close_timeout_ms, "30"}}))
    {
    }
};

TEST_F(ws_router_test, the_sample_key_gets_the_sample_accept_value)
{
    ASSERT_TRUE(deliver(upgrade_request));
    EXPECT_EQ(transport.writes(), (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols\r\n"
                                                            "Upgrade: websocket\r\n"
                                                            "Connection: Upgrade\r\n"
                                                            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"}));
    EXPECT_EQ(handshake.paths, (std::vector<std::string>{"/chatHTTP/1.1"}));
    EXPECT_FALSE(conn.shut_down());
}

// What an idle connection holds: of its request, only the Origin stays, which the layer above reads
// when the page's first message comes.
TEST_F(ws_router_test, an_open_websocket_keeps_only_the_origin_of_its_request)
{
    ASSERT_TRUE(deliver("GET /chat HTTP/1.1\r\nHost: 127.0.0.1:11223\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Origin: https://good.example\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "User-Agent: test\r\n\r\n"));
    const http_data_t* http = static_cast<http_data_t*>(conn.data()->_http);
    EXPECT_EQ(http->_headers, (http_header_t{{"origin", "https://good.example"}}));
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, "after")));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"after"}));
}

TEST(ws_router, only_the_presence_of_an_upgrade_header_counts)
{
    router_rig_t rig;
    ASSERT_TRUE(rig.deliver("GET / HTTP/1.1\r\nUpgrade: h2c\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    EXPECT_EQ(rig.transport.written().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

TEST_F(ws_router_test, an_upgrade_without_a_key_gets_no_reply_and_is_shut_down)
{
    stdout_capture captured;
    deliver("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
    const std::string out = captured.take();
    EXPECT_TRUE(transport.writes().empty());
    EXPECT_TRUE(conn.shut_down());
    EXPECT_NE(out.find("task_ws_handshake_t::run error :  not find sec-websocket-key in header !"), std::string::npos);
    EXPECT_TRUE(handshake.paths.empty());
}

TEST_F(ws_router_test, an_upgrade_with_a_zero_content_length_stays_open)
{
    ASSERT_TRUE(deliver("GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, "after")));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"after"}));
    EXPECT_EQ(text_task.closes, 0);
}

TEST(ws_send_text, uses_the_shortest_of_the_three_length_forms)
{
    struct length_case_t {
        size_t length;
        std::string header;
    };
    const std::vector<length_case_t> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, std::string("\x81\x7E\xFF\xFF", 4)},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
    };
    for (const length_case_t& c : cases) {
        SCOPED_TRACE(c.length);
        router_rig_t rig;
        rig.open();
        http_data_t* http = static_cast<http_data_t*>(rig.conn.data()->_http);
        const std::string text = text_of(c.length);
        EXPECT_EQ(rig.text_task.send_text(http, text), 1);
        EXPECT_EQ(rig.transport.written(), c.header + text);
        EXPECT_EQ(rig.transport.writes().size(), 1u) << "a frame leaves in one write";
    }
}

TEST(ws_frames, a_message_reaches_on_text_whole_however_its_bytes_arrive)
{
    struct arrival_t {
        const char* what;
        std::vector<std::string> (*split)(const std::string&);
    };
    const std::vector<arrival_t> arrivals = {
        {"one record", [](const std::string& bytes) { return std::vector<std::string>{bytes}; }},
        {"the header byte by byte, then the rest",
         [](const std::string& bytes) {
             std::vector<std::string> records;
             for (size_t i = 0; i < 14 && i < bytes.size(); ++i)
                 records.emplace_back(1, bytes[i]);
             if (bytes.size() > 14)
                 records.push_back(bytes.substr(14));
             return records;
         }},
        {"records of 1000 bytes",
         [](const std::string& bytes) {
             std::vector<std::string> records;
             for (size_t i = 0; i < bytes.size(); i += 1000)
                 records.push_back(bytes.substr(i, 1000));
             return records;
         }},
    };
    // 65536, the default limit, takes the 64-bit length form.
    for (size_t length : {5u, 300u, 65536u}) {
        for (const arrival_t& arrival : arrivals) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + arrival.what);
            router_rig_t rig;
            rig.open();
            const std::string text = text_of(length);
            ASSERT_TRUE(rig.deliver(arrival.split(frame(OPCODE_TEXT, text))));
            ASSERT_EQ(rig.text_task.texts.size(), 1u);
            EXPECT_EQ(rig.text_task.texts[0], text);
            EXPECT_FALSE(rig.transport.blocked_read());
        }
    }
}

TEST_F(ws_router_test, a_frame_whose_record_is_not_complete_yet_waits_on_an_open_connection)
{
    open();
    const std::string bytes = frame(OPCODE_TEXT, "patience");
    ASSERT_TRUE(deliver(std::vector<std::string>{bytes.substr(0, 3), "", "", bytes.substr(3)}));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"patience"}));
    EXPECT_EQ(text_task.closes, 0);
    EXPECT_EQ(transport.written(), "");
}

TEST_F(ws_router_test, several_frames_in_one_record_are_each_delivered_in_order)
{
    open();
    const std::string fourth = frame(OPCODE_TEXT, "four");
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, "one") + frame(OPCODE_BINARY, "two") + frame(OPCODE_TEXT, "three", true, "3333")
                        + fourth.substr(0, 3)));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"one", "two", "three"}));
    // The start of the fourth frame waits for its rest.
    ASSERT_TRUE(deliver(fourth.substr(3)));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(ws_router_test, a_fragmented_message_is_assembled_around_control_frames)
{
    open();
    const std::string bytes = frame(OPCODE_TEXT, "{\"method\":", false) + frame(OPCODE_PING, "are you there", true)
                              + frame(OPCODE_CONTINUATION, "\"C_Initialize\"", false)
                              + frame(OPCODE_CONTINUATION, "}", true);
    ASSERT_TRUE(deliver(std::vector<std::string>{bytes.substr(0, 9), bytes.substr(9, 30), bytes.substr(39)}));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"{\"method\":\"C_Initialize\"}"}));
    EXPECT_EQ(transport.written(), server_frame(OPCODE_PONG, "are you there"));
}

TEST_F(ws_router_test, a_ping_is_answered_and_a_pong_ignored_while_the_connection_stays_open)
{
    open();
    ASSERT_TRUE(deliver(frame(OPCODE_PING, "p1") + frame(OPCODE_PONG, "ignored") + frame(OPCODE_PING, "")));
    EXPECT_EQ(transport.written(), server_frame(OPCODE_PONG, "p1") + server_frame(OPCODE_PONG, ""));
    EXPECT_TRUE(text_task.texts.empty());
    EXPECT_EQ(text_task.closes, 0);
    EXPECT_FALSE(conn.shut_down());
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, "still here")));
    EXPECT_EQ(text_task.texts, (std::vector<std::string>{"still here"}));
}

TEST_F(ws_router_test, a_close_frame_is_answered_then_the_connection_ends_and_on_close_runs_once)
{
    open();
    ASSERT_TRUE(deliver(frame(CLOSE_CONN, close_payload(1000) + "bye") + frame(OPCODE_TEXT, "too late")));
    EXPECT_EQ(transport.written(), server_frame(CLOSE_CONN, close_payload(1000)));
    EXPECT_TRUE(conn.shut_down());
    EXPECT_TRUE(text_task.texts.empty());

    // The stream sees the end of the shut-down socket and ends the connection.
    transport.peer_closes();
    EXPECT_FALSE(reader.on_data(conn.sock(), conn.data()));
    end();
    EXPECT_EQ(text_task.closes, 1);
}

TEST_F(ws_limit_test, a_message_over_the_limit_is_refused_with_1009_before_its_payload_arrives)
{
    open();
    const std::string big = frame(OPCODE_TEXT, text_of(5000));
    ASSERT_TRUE(deliver(big.substr(0, 100)));
    EXPECT_EQ(transport.written(), server_frame(CLOSE_CONN, close_payload(1009)));
    EXPECT_FALSE(transport.blocked_read());

    // The rest of the refused frame and anything but a close frame are dropped; the peer's close
    // ends the connection without a second close frame.
    transport.forget_writes();
    ASSERT_TRUE(deliver(std::vector<std::string>{big.substr(100, 3000), big.substr(3100) + frame(OPCODE_PING, "x"),
                                                 frame(CLOSE_CONN, close_payload(1009))}));
    EXPECT_TRUE(transport.written().empty());
    EXPECT_TRUE(text_task.texts.empty());
    EXPECT_TRUE(conn.shut_down());
}

TEST_F(ws_limit_test, fragments_that_together_pass_the_limit_are_refused)
{
    open();
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, text_of(600), false) + frame(OPCODE_CONTINUATION, text_of(400), false)));
    EXPECT_TRUE(transport.written().empty());
    ASSERT_TRUE(deliver(frame(OPCODE_CONTINUATION, "!", true)));
    EXPECT_EQ(transport.written(), server_frame(CLOSE_CONN, close_payload(1009)));
    EXPECT_TRUE(text_task.texts.empty());
}

TEST_F(ws_limit_test, a_message_of_exactly_the_limit_is_delivered)
{
    open();
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, text_of(1000))));
    ASSERT_EQ(text_task.texts.size(), 1u);
    EXPECT_TRUE(transport.written().empty());
}

TEST_F(ws_limit_test, a_peer_that_never_answers_our_close_is_ended_by_the_tick)
{
    open();
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, text_of(1001))));
    clock.advance(std::chrono::milliseconds(29));
    EXPECT_TRUE(reader.on_tick(conn.sock(), conn.data()));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(reader.on_tick(conn.sock(), conn.data()));
}

TEST(ws_frames, frames_that_break_message_assembly_are_refused_with_1002)
{
    const std::vector<std::string> cases = {
        frame(OPCODE_CONTINUATION, "no start"),
        frame(OPCODE_TEXT, "a", false) + frame(OPCODE_TEXT, "b"),
        frame(3, "reserved"),
    };
    for (const std::string& bytes : cases) {
        router_rig_t rig;
        rig.open();
        ASSERT_TRUE(rig.deliver(bytes));
        EXPECT_EQ(rig.transport.written(), server_frame(CLOSE_CONN, close_payload(1002)));
        EXPECT_TRUE(rig.text_task.texts.empty());
    }
}

TEST_F(ws_router_test, a_connection_serves_messages_past_the_body_budget)
{
    open();
    const std::string text = text_of(60000);
    const std::string bytes = frame(OPCODE_TEXT, text);
    for (int i = 0; i < 40; ++i)  // about 2.4 MB
        ASSERT_TRUE(deliver(bytes)) << i;
    EXPECT_EQ(text_task.texts.size(), 40u);
    EXPECT_EQ(text_task.closes, 0);
    EXPECT_FALSE(conn.shut_down());
    // Decoded frames do not pile up in the connection's state.
    EXPECT_TRUE(static_cast<http_data_t*>(conn.data()->_http)->_content.empty());
}

TEST_F(ws_router_test, the_end_of_an_open_connection_calls_on_close_once)
{
    open();
    ASSERT_TRUE(deliver(frame(OPCODE_TEXT, "hi")));
    end();
    EXPECT_EQ(text_task.closes, 1);
    EXPECT_EQ(conn.data()->_http, nullptr);
}

TEST(ws_router, a_plain_request_gets_the_status_page_and_its_connection_ends)
{
    for (const char* request : {"GET / HTTP/1.1\r\nHost: 127.0.0.1:11223\r\n\r\n",
                                "GET /favicon.ico HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                                "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"}) {
        SCOPED_TRACE(request);
        router_rig_t rig;
        rig.deliver(request);
        const std::string page = pub_http_request_handler_t::status_page();
        EXPECT_EQ(rig.transport.written(), "HTTP/1.1 200 OK\r\nServer: Kelpserv\r\nContent-Length: "
                                               + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page);
        EXPECT_NE(page.find("tokenbridge " TOKENBRIDGE_VERSION " is running"), std::string::npos);
        EXPECT_TRUE(rig.conn.shut_down());
        // Whatever comes next ends the connection rather than waking the loop again and again.
        rig.transport.peer_closes();
        EXPECT_FALSE(rig.reader.on_data(rig.conn.sock(), rig.conn.data()));
        EXPECT_TRUE(rig.handshake.paths.empty());
    }
}

TEST(ws_router, task_null_replies_and_ends_the_connection_keeping_the_state_with_the_reader)
{
    router_rig_t rig;
    rig.open();
    task_null_t null_task;
    EXPECT_TRUE(null_task.run(rig.conn.data()->_http));
    EXPECT_EQ(rig.transport.writes().back(), "<html><body>this is a null</body></html>");
    EXPECT_TRUE(rig.conn.shut_down());
    EXPECT_NE(rig.conn.data()->_http, nullptr);
}

TEST(ws_router, a_replaced_task_is_used_from_then_on)
{
    router_rig_t rig;
    recording_text_task_t second;
    rig.router.add_task(TASK_TEXT, &second);
    rig.open();
    ASSERT_TRUE(rig.deliver(frame(OPCODE_TEXT, "to the second")));
    EXPECT_TRUE(rig.text_task.texts.empty());
    EXPECT_EQ(second.texts, (std::vector<std::string>{"to the second"}));
    rig.end();
}

// Answers a message holding a number n with a text of n bytes.
class sized_reply_task_t : public task_ws_recv_text_t {
public:
    bool on_text(http_data_t* http, std::string& text) override
    {
        send_text(http, text_of(std::stoul(text)));
        return true;
    }
};

// The framework's WebSocket stack over TLS on 127.0.0.1, port of the system's choice.
struct tls_ws_server_t {
    explicit tls_ws_server_t(const tls_fixture_t& material) : tls(&reader), reader(&tls), router(&reader, nullptr)
    {
        stream.init(&tls);
        reader.add_handler(&router);
        router.add_task(3, &task);
        port = serve_tls(tls, stream, material);
        ok = port != -1;
    }
    ~tls_ws_server_t()
    {
        stream.stop();
        stream.wait();
    }

    pub_ssl_handler_t tls;
    pub_http_server_handler_t reader;
    pub_http_request_handler_t router;
    sized_reply_task_t task;
    pub_socket_stream_t stream;  // last, so it goes first
    int port = -1;
    bool ok = false;
};

// A frame split over TLS records waits for the peer's acknowledgement of the first part; written
// whole it fills records back to back, so a frame up to a record's size is one record.
TEST(ws_send_text, a_frame_of_each_length_class_arrives_in_the_fewest_tls_records)
{
    std::signal(SIGPIPE, SIG_IGN);
    tls_fixture_t material;
    tls_ws_server_t server(material);
    ASSERT_TRUE(server.ok);
    tls_client_t client;
    ASSERT_TRUE(client.connect(server.port, material.cert_path())) << client.error();
    ASSERT_TRUE(client.send(upgrade_request));
    ASSERT_EQ(client.receive_record().compare(0, 12, "HTTP/1.1 101"), 0);

    const size_t record_size = SSL3_RT_MAX_PLAIN_LENGTH;
    for (size_t length : {size_t{5}, size_t{125}, size_t{300}, size_t{16000}, size_t{65535}, size_t{70000}}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(client.send(frame(OPCODE_TEXT, std::to_string(length))));
        const std::string expected = server_frame(OPCODE_TEXT, text_of(length));
        std::vector<std::string> records;
        size_t received = 0;
        while (received < expected.size()) {
            records.push_back(client.receive_record());
            ASSERT_FALSE(records.back().empty()) << "the connection ended";
            received += records.back().size();
        }
        EXPECT_EQ(records.size(), (expected.size() + record_size - 1) / record_size);
        std::string joined;
        for (const std::string& record : records)
            joined += record;
        EXPECT_EQ(joined, expected);
    }
    client.close();
}

// A page task that counts its runs and leaves the reply to the test.
class counting_page_task_t : public task_t {
public:
    bool run(void* p) override
    {
        auto* http = static_cast<http_data_t*>(p);
        http_reply_t reply;
        reply.status = 404;
        reply.reason = "Not Found";
        reply.content_type = "text/plain";
        reply.body = "gone";
        http->_server->ret_reply(http->_sock, reply);
        ++runs;
        return true;
    }
    int runs = 0;
};

TEST(ws_router, a_replaced_page_task_answers_plain_requests_and_upgrades_still_reach_the_handshake)
{
    router_rig_t rig;
    counting_page_task_t page;
    rig.router.add_task(TASK_PAGE, &page);
    rig.deliver("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.runs, 1);
    EXPECT_EQ(rig.transport.written(),
              "HTTP/1.1 404 Not Found\r\nServer: Kelpserv\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\ngone");

    router_rig_t upgraded;
    upgraded.router.add_task(TASK_PAGE, &page);
    upgraded.open();
    EXPECT_EQ(page.runs, 1);
    EXPECT_EQ(upgraded.handshake.paths.size(), 1U);
}

} // namespace
