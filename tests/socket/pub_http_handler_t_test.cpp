#include "pub_http_handler_t.h"

#include "manual_clock.h"
#include "scripted_socket_handler.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Records what the reader hands over and answers as configured.
class recording_request_handler_t : public pub_i_http_request_handler_t {
public:
    explicit recording_request_handler_t(pub_http_server_handler_t* reader)
        : pub_i_http_request_handler_t(reader, nullptr) {}

    bool on_recieve_request_header(http_data_t* http) override
    {
        headers.push_back(http->_headers);
        if (mark_stream)
            http->_req_type = body_type::wss;
        return accept;
    }
    bool on_recieve_request_data(SOCKET, http_data_t*, char* buffer, int len) override
    {
        pieces.emplace_back(buffer, static_cast<size_t>(len));
        return true;
    }
    bool on_recieve_request_end(SOCKET, http_data_t*) override
    {
        ++ends;
        return end_result;
    }

    bool accept = true;
    bool mark_stream = false;
    bool end_result = true;
    std::vector<http_header_t> headers;
    std::vector<std::string> pieces;
    int ends = 0;
};

// A reader with one request handler and one scripted connection.
struct reader_rig_t {
    reader_rig_t() : transport(&reader), reader(&transport), handler(&reader)
    {
        stream.init(&transport);
        reader.add_handler(&handler);
        reader.set_clock(clock.source());
    }
    ~reader_rig_t() { reader.on_data_end(conn.sock(), conn.data()); }

    bool deliver(const std::vector<std::string>& records) { return deliver_records(transport, reader, conn, records); }
    bool deliver(const std::string& record) { return deliver(std::vector<std::string>{record}); }

    http_data_t* state() { return static_cast<http_data_t*>(conn.data()->_http); }

    manual_clock clock;
    pub_socket_stream_t stream;
    scripted_socket_handler_t transport;
    pub_http_server_handler_t reader;
    recording_request_handler_t handler;
    scripted_connection_t conn;
};

class http_reader_test : public ::testing::Test, public reader_rig_t {};

// Every byte in its own record, three uneven records, or all at once: the result is the same.
std::vector<std::vector<std::string>> arrivals(const std::string& bytes)
{
    std::vector<std::string> single_bytes;
    for (char c : bytes)
        single_bytes.emplace_back(1, c);
    const size_t third = bytes.size() / 3;
    return {
        {bytes},
        single_bytes,
        {bytes.substr(0, third), bytes.substr(third, 1), bytes.substr(third + 1)},
    };
}

struct header_case_t {
    const char* what;
    std::string block;
    http_header_t expected;
};

TEST(http_reader, header_lines_become_lower_case_names_and_values_without_blanks)
{
    const std::vector<header_case_t> cases = {
        {"request line and mixed-case names",
         "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         {{"get", "/chatHTTP/1.1"}, {"host", "server.example.com"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
        {"spaces and tabs vanish from values, colons stay",
         "POST /x HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (X11;\tLinux)\r\nHost: a:8080\r\n\r\n",
         {{"post", "/xHTTP/1.1"}, {"user-agent", "Mozilla/5.0(X11;Linux)"}, {"host", "a:8080"}}},
        {"a bare line feed does not end the line",
         "GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n",
         {{"get", "/HTTP/1.1"}, {"a", "1B:2"}}},
        {"the last of two equal names wins",
         "GET / HTTP/1.1\r\nX-Id: one\r\nx-id: two\r\n\r\n",
         {{"get", "/HTTP/1.1"}, {"x-id", "two"}}},
    };
    for (const header_case_t& c : cases) {
        for (const std::vector<std::string>& records : arrivals(c.block)) {
            SCOPED_TRACE(std::string(c.what) + ", records: " + std::to_string(records.size()));
            reader_rig_t rig;
            ASSERT_TRUE(rig.deliver(records));
            ASSERT_EQ(rig.handler.headers.size(), 1u);
            EXPECT_EQ(rig.handler.headers[0], c.expected);
            EXPECT_FALSE(rig.transport.blocked_read());
            EXPECT_EQ(rig.transport.unread(), 0u);
        }
    }
}

TEST(http_reader, carriage_return_without_line_feed_ends_the_connection)
{
    for (const std::vector<std::string>& records :
         {std::vector<std::string>{"GET / HTTP/1.1\rX\r\n\r\n"}, std::vector<std::string>{"GET / HTTP/1.1\r", "Host: a"}}) {
        reader_rig_t rig;
        stdout_capture captured;
        const bool kept = rig.deliver(records);
        const std::string out = captured.take();
        EXPECT_FALSE(kept);
        EXPECT_NE(out.find("pub_http_server_handler_t::on_recieve_data error : not \\n after \\r !"), std::string::npos);
        EXPECT_TRUE(rig.handler.headers.empty());
    }
}

TEST(http_reader, content_length_sets_the_body_budget)
{
    struct length_case_t {
        const char* header;
        int budget;
        int ends_at_once;
    };
    const std::vector<length_case_t> cases = {
        {"", 1048576, 0},
        {"Content-Length: 0\r\n", 0, 1},
        {"Content-Length: abc\r\n", 0, 1},
        {"Content-Length: 12\r\n", 12, 0},
    };
    for (const length_case_t& c : cases) {
        SCOPED_TRACE(c.header);
        reader_rig_t rig;
        stdout_capture captured;
        ASSERT_TRUE(rig.deliver(std::string("GET / HTTP/1.1\r\n") + c.header + "\r\n"));
        const std::string out = captured.take();
        EXPECT_EQ(rig.state()->_body_totle_length, c.budget);
        EXPECT_EQ(rig.state()->_body_left_length, c.budget);
        EXPECT_EQ(rig.handler.ends, c.ends_at_once);
        EXPECT_EQ(out.find("not found Content-Length") != std::string::npos, c.budget == 1048576);
    }
}

TEST_F(http_reader_test, body_pieces_follow_the_header_and_the_end_follows_the_body)
{
    // The header and the first body bytes share a record; the reader takes the record's rest
    // without another readiness event.
    ASSERT_TRUE(deliver(std::vector<std::string>{"POST /sign HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", "456789"}));
    EXPECT_EQ(handler.pieces, (std::vector<std::string>{"0123", "456789"}));
    EXPECT_EQ(state()->str_content(), "0123456789");
    EXPECT_EQ(state()->_body_left_length, 0);
    EXPECT_EQ(handler.ends, 0);

    // Body consumed: the next event reaches the end without reading.
    const int reads_before = transport.reads();
    transport.arrive("next");
    EXPECT_TRUE(reader.on_data(conn.sock(), conn.data()));
    EXPECT_EQ(handler.ends, 1);
    EXPECT_EQ(transport.reads(), reads_before);
    EXPECT_FALSE(transport.blocked_read());
}

// A readiness event can bring part of a TLS record only; the read then finds nothing yet ("").
TEST(http_reader, an_event_that_brings_nothing_yet_keeps_the_connection_and_its_place)
{
    struct nothing_yet_case {
        const char* where;
        bool stream;
        std::vector<std::string> records;
        http_header_t headers;
        std::vector<std::string> pieces;
    };
    const std::vector<nothing_yet_case> cases = {
        {"inside a header name", false, {"GET / HTTP/1.1\r\nHo", "", "st: a\r\n\r\n"},
         {{"get", "/HTTP/1.1"}, {"host", "a"}}, {}},
        {"between carriage return and line feed", false, {"GET / HTTP/1.1\r", "", "\nHost: a\r\n\r\n"},
         {{"get", "/HTTP/1.1"}, {"host", "a"}}, {}},
        {"inside a body", false, {"POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc", "", "def"},
         {{"post", "/HTTP/1.1"}, {"content-length", "6"}}, {"abc", "def"}},
        {"on an upgraded stream", true, {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "", "frame"},
         {{"get", "/HTTP/1.1"}, {"upgrade", "websocket"}}, {"frame"}},
    };
    for (const nothing_yet_case& c : cases) {
        SCOPED_TRACE(c.where);
        reader_rig_t rig;
        rig.handler.mark_stream = c.stream;
        ASSERT_TRUE(rig.deliver(c.records));
        EXPECT_TRUE(rig.transport.blocked_read());
        ASSERT_EQ(rig.handler.headers.size(), 1u);
        EXPECT_EQ(rig.handler.headers[0], c.headers);
        EXPECT_EQ(rig.handler.pieces, c.pieces);
        EXPECT_EQ(rig.handler.ends, 0);
    }
}

TEST_F(http_reader_test, a_body_piece_never_reaches_past_the_announced_length)
{
    ASSERT_TRUE(deliver("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef"));
    EXPECT_EQ(handler.pieces, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(transport.unread(), 3u);
}

TEST_F(http_reader_test, an_upgraded_stream_is_not_ended_by_the_body_budget)
{
    handler.mark_stream = true;
    ASSERT_TRUE(deliver("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));
    const std::string piece(4096, 'x');
    size_t total = 0;
    while (total <= 2u * 1048576u) {
        ASSERT_TRUE(deliver(piece));
        total += piece.size();
    }
    EXPECT_EQ(handler.pieces.size(), total / piece.size());
    EXPECT_EQ(handler.ends, 0);
}

TEST_F(http_reader_test, a_header_block_over_the_size_limit_ends_the_connection)
{
    stdout_capture captured;
    const bool kept = deliver("GET / HTTP/1.1\r\nX-Filler: " + std::string(70000, 'a'));
    const std::string out = captured.take();
    EXPECT_FALSE(kept);
    EXPECT_NE(out.find("header block longer than 65536 bytes"), std::string::npos);
    EXPECT_TRUE(handler.headers.empty());
}

TEST_F(http_reader_test, a_header_that_stops_arriving_is_ended_by_the_time_limit)
{
    reader._header_timeout_ms = 40;
    ASSERT_TRUE(deliver("GET / HTTP/1.1\r\nHost: a"));
    EXPECT_FALSE(transport.blocked_read());
    clock.advance(std::chrono::milliseconds(39));
    EXPECT_TRUE(reader.on_tick(conn.sock(), conn.data()));
    clock.advance(std::chrono::milliseconds(1));
    stdout_capture captured;
    EXPECT_FALSE(reader.on_tick(conn.sock(), conn.data()));
    EXPECT_NE(captured.take().find("header not complete within 40 ms"), std::string::npos);
}

TEST_F(http_reader_test, a_connection_that_sends_nothing_is_on_the_header_clock_too)
{
    reader._header_timeout_ms = 40;
    EXPECT_TRUE(reader.on_tick(conn.sock(), conn.data()));
    clock.advance(std::chrono::milliseconds(40));
    stdout_capture captured;
    EXPECT_FALSE(reader.on_tick(conn.sock(), conn.data()));
}

TEST_F(http_reader_test, a_complete_header_stops_the_clock)
{
    reader._header_timeout_ms = 40;
    handler.mark_stream = true;
    ASSERT_TRUE(deliver("GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));
    clock.advance(std::chrono::hours(24));
    EXPECT_TRUE(reader.on_tick(conn.sock(), conn.data()));
}

TEST_F(http_reader_test, a_request_that_is_not_get_or_post_fails_once_its_body_is_consumed)
{
    ASSERT_TRUE(deliver("PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_EQ(handler.headers.size(), 1u);
    stdout_capture captured;
    EXPECT_FALSE(deliver("more"));
    EXPECT_NE(captured.take().find("not a HTTP request PKG! "), std::string::npos);
}

TEST_F(http_reader_test, a_request_nobody_accepts_ends_the_connection)
{
    handler.accept = false;
    stdout_capture captured;
    EXPECT_FALSE(deliver("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_NE(captured.take().find("not found req_handler ERROR 0 !"), std::string::npos);
}

TEST(http_reader, the_peer_closing_ends_the_connection_in_header_and_body)
{
    for (const char* sent : {"GET / HT", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}) {
        SCOPED_TRACE(sent);
        reader_rig_t rig;
        ASSERT_TRUE(rig.deliver(sent));
        rig.transport.peer_closes();
        EXPECT_FALSE(rig.reader.on_data(rig.conn.sock(), rig.conn.data()));
    }
}

TEST_F(http_reader_test, the_end_of_the_connection_tells_the_handler_and_releases_the_state)
{
    handler.end_result = false;
    ASSERT_TRUE(deliver("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(reader.on_data_end(conn.sock(), conn.data()));
    EXPECT_EQ(handler.ends, 1);
    EXPECT_EQ(conn.data()->_http, nullptr);
    EXPECT_TRUE(reader.on_data_end(conn.sock(), conn.data()));
    EXPECT_EQ(handler.ends, 1);
}

TEST_F(http_reader_test, ret_response_writes_the_header_block_then_the_body)
{
    EXPECT_TRUE(reader.ret_response(conn.sock(), "abc"));
    EXPECT_EQ(transport.writes(), (std::vector<std::string>{
                                      "HTTP/1.1 200 OK\r\nServer: Kelpserv\r\nContent-Length: 3\r\n"
                                      "Content-Type: text/html\r\n\r\n",
                                      "abc"}));
}

TEST(http_data_test, remove_chunk_decodes_chunked_transfer_coding)
{
    struct chunk_case_t {
        std::string body;
        std::string decoded;
    };
    const std::vector<chunk_case_t> cases = {
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
        {"4;ext=1\r\nWiki\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "Wiki0123456789"},
        {"10\r\nshort", "short"},
        {"", ""},
    };
    for (const chunk_case_t& c : cases) {
        http_data_t http;
        http.write(c.body.data(), static_cast<int>(c.body.size()));
        http.remove_chunk();
        EXPECT_EQ(http.str_content(), c.decoded) << c.body;
    }
}

TEST(http_data_test, bin_content_copies_all_or_the_tail_into_a_buffer_large_enough)
{
    http_data_t http;
    http.write("hello", 5);
    http.write(" world", 6);
    unsigned char buffer[16] = {};
    int len = sizeof(buffer);
    ASSERT_EQ(http.bin_content(buffer, len, 0), buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(len)), "hello world");

    len = 6;
    ASSERT_EQ(http.bin_content(buffer, len, http._content_last_write), buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), " world");

    len = 5;
    stdout_capture captured;
    EXPECT_EQ(http.bin_content(buffer, len, 6), nullptr);
    EXPECT_EQ(http.bin_content(buffer, len, 0), nullptr);
    EXPECT_NE(captured.take().find("http_data_t::bin_content error : out of memory !!!"),
              std::string::npos);
}

TEST(http_data_test, get_path_prefers_get_and_is_empty_without_a_request_line)
{
    http_data_t http;
    EXPECT_EQ(http.get_path(), "");
    http._headers["post"] = "/pHTTP/1.1";
    EXPECT_EQ(http.get_path(), "/pHTTP/1.1");
    http._headers["get"] = "/gHTTP/1.1";
    EXPECT_EQ(http.get_path(), "/gHTTP/1.1");
}

// Preconditions hold in every build, this one included (built without assertions or with them).
TEST(http_reader, a_reply_to_no_socket_stops_the_process)
{
    pub_http_server_handler_t reader(nullptr);
    EXPECT_DEATH(reader.ret_response(0, "page"), "Assertion `s != 0 && s != SOCKET_ERROR' failed");
    EXPECT_DEATH(reader.ret_response(SOCKET_ERROR, "page"), "s != 0 && s != SOCKET_ERROR");
}

}  // namespace
