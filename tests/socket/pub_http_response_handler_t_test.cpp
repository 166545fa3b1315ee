#include "pub_http_response_handler_t.h"

#include "scripted_socket_handler.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Keeps the body and the status entry of each response; false ends the connection as the
// framework's own handlers do.
class recording_response_handler_t : public pub_i_http_response_handler_t {
public:
    recording_response_handler_t() : pub_i_http_response_handler_t(nullptr) {}
    bool on_recieve_response(SOCKET, http_data_t* http) override
    {
        bodies.push_back(http->str_content());
        status = http->_headers["http/1.1"];
        return false;
    }
    std::vector<std::string> bodies;
    std::string status;
};

struct client_rig_t {
    client_rig_t() : transport(&reader), reader(&transport, &responses) { stream.init(&transport); }
    ~client_rig_t() { reader.on_data_end(conn.sock(), conn.data()); }

    pub_socket_stream_t stream;
    scripted_socket_handler_t transport;
    pub_http_client_handler_t reader;
    recording_response_handler_t responses;
    scripted_connection_t conn;
};

struct response_case {
    const char* name;
    std::vector<std::string> records;
    bool peer_closes;
    std::optional<std::string> body;  // none: no response is delivered
    const char* status;
};

class client_reception : public testing::TestWithParam<response_case> {};

TEST_P(client_reception, delivers_a_complete_response_once)
{
    const response_case& c = GetParam();
    stdout_capture out;
    client_rig_t rig;
    bool open = deliver_records(rig.transport, rig.reader, rig.conn, c.records);
    if (open && c.peer_closes) {
        rig.transport.peer_closes();
        open = rig.reader.on_data(rig.conn.sock(), rig.conn.data());
    }
    EXPECT_FALSE(open);  // the connection ends after a response, a failure or the server's close
    if (!c.body) {
        EXPECT_TRUE(rig.responses.bodies.empty());
        return;
    }
    ASSERT_EQ(rig.responses.bodies.size(), 1u);
    EXPECT_EQ(rig.responses.bodies[0], *c.body);
    EXPECT_EQ(rig.responses.status, c.status);
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    responses, client_reception,
    testing::Values(
        response_case{"length", {ok + "Content-Length: 5\r\n\r\nhello"}, false, "hello", "200OK"},
        response_case{"pieces", {"HTTP/1.1 404 Not", " Found\r\nContent-Len", "gth: 3\r\n\r\nab", "c"}, false, "abc",
                      "404NotFound"},
        response_case{"empty", {ok + "Content-Length: 0\r\n\r\n"}, false, "", "200OK"},
        response_case{"chunked",
                      {ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", "5\r\npedia\r\n0\r\n", "\r\n"},
                      false, "Wikipedia", "200OK"},
        response_case{"trailers", {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n"}, false,
                      "ab", "200OK"},
        response_case{"past_length", {ok + "Content-Length: 2\r\n\r\nabEXTRA"}, false, "ab", "200OK"},
        response_case{"until_close", {ok + "\r\n", "all of ", "it"}, true, "all of it", "200OK"},
        response_case{"cut_body", {ok + "Content-Length: 9\r\n\r\nshort"}, true, std::nullopt, ""},
        response_case{"cut_chunks", {ok + "Transfer-Encoding: chunked\r\n\r\n9\r\nshort"}, true, std::nullopt, ""},
        response_case{"cut_header", {"HTTP/1.1 200 OK\r\nConte"}, true, std::nullopt, ""},
        response_case{"bare_cr", {"HTTP/1.1 200 OK\rX\r\n\r\n"}, false, std::nullopt, ""}),
    [](const testing::TestParamInfo<response_case>& info) { return std::string(info.param.name); });

TEST(client_reception, an_endless_header_ends_the_connection)
{
    stdout_capture out;
    client_rig_t rig;
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    std::vector<std::string> records(70, line);
    records.insert(records.begin(), ok);
    EXPECT_FALSE(deliver_records(rig.transport, rig.reader, rig.conn, records));
    EXPECT_TRUE(rig.responses.bodies.empty());
}

TEST(client_reception, without_a_response_handler_the_response_ends_the_connection_with_a_log_line)
{
    stdout_capture out;
    client_rig_t rig;
    rig.reader._http_res_h = nullptr;
    EXPECT_FALSE(deliver_records(rig.transport, rig.reader, rig.conn, {ok + "Content-Length: 1\r\n\r\nx"}));
    EXPECT_NE(out.take().find("pub_http_client_handler_t::on_recieve_data error : not find a http data handler !"),
              std::string::npos);
}

// Checked in every build, NDEBUG or not.
TEST(client_request, a_request_on_no_socket_stops_the_process)
{
    pub_http_client_handler_t client(nullptr, nullptr);
    for (SOCKET s : {SOCKET{0}, SOCKET{SOCKET_ERROR}})
        EXPECT_DEATH(client.send_request(s, "/", "localhost", 80, "", nullptr, 0), "s != 0 && s != SOCKET_ERROR");
}

TEST(bin_response_handler, a_second_response_replaces_the_first)
{
    pub_http_bin_response_handler_t handler(nullptr);
    stdout_capture out;
    for (const char* body : {"first and longer", "second"}) {
        http_data_t http;
        http.write(body, static_cast<int>(std::string(body).size()));
        EXPECT_FALSE(handler.on_recieve_response(5, &http));
    }
    EXPECT_EQ(std::string(handler._ret_msg.get(), static_cast<size_t>(handler._ret_msg_len)), "second");
}

}  // namespace
