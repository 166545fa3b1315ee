// The HTTP client facade against an independent server (Python's http.server) and against the
// framework's own HTTP server answering with its XML and JSON replies.

#include "pub_manager_t.h"

#include "child_process.h"
#include "loopback.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int generous_ms = 20000;  // a reply that does not come within this is a stall

const char* const order = "<order id=\"7\"><item>pen</item></order>";

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A port that nobody listens on.
int closed_port()
{
    fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
    socket_addr_t addr("127.0.0.1", 0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
    return bound_port(s.get());
}

class http_client_peer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sock_start();
        peer = std::make_unique<child_process>(
            std::vector<std::string>{"/usr/bin/python3", source_path("tests/socket/peers/http_peer.py")});
        std::string line = peer->read_line();
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        port = std::stoi(line.substr(5));
    }
    static void TearDownTestSuite() { peer.reset(); }

    // Each form of the facade once, with the body of text; true where the form got its reply.
    struct outcome_t {
        bool xml, json, str, bin;
    };
    outcome_t every_form(const std::string& path, int timeout)
    {
        pub_xmlmsg_t xml_reply;
        pub_jsonmsg_t json_reply;
        std::string str_reply;
        char bin_reply[256];
        int bin_len = sizeof(bin_reply);
        pub_xmlmsg_t xml_body(order);
        pub_jsonmsg_t json_body;
        json_body.reset("{\"a\":1}");
        outcome_t o{};
        o.xml = client.request("127.0.0.1", port, path, xml_body, xml_reply, "", timeout);
        o.json = client.request("127.0.0.1", port, path, json_body, json_reply, "", timeout);
        o.str = client.request("127.0.0.1", port, path, std::string("text"), str_reply, "", timeout);
        o.bin = client.request("127.0.0.1", port, path, "bytes", 5, bin_reply, bin_len, "", timeout);
        return o;
    }

    static std::unique_ptr<child_process> peer;
    static int port;
    stdout_capture out;  // the facade's debug lines stay out of the test report
    http_client_t client;
};

std::unique_ptr<child_process> http_client_peer::peer;
int http_client_peer::port = 0;

TEST_F(http_client_peer, each_form_gets_its_reply_back_in_its_own_form)
{
    pub_xmlmsg_t xml_reply;
    std::string text;
    ASSERT_TRUE(client.request("127.0.0.1", port, "/echo", pub_xmlmsg_t(order), xml_reply, "", generous_ms));
    EXPECT_EQ(std::string(xml_reply.getline(text)), std::string(order) + "\n");

    pub_jsonmsg_t json_body;
    pub_jsonmsg_t json_reply;
    json_body.reset("{\"k\":[1,\"two\",null]}");
    ASSERT_TRUE(client.request("127.0.0.1", port, "/echo", json_body, json_reply, "", generous_ms));
    EXPECT_STREQ(json_reply.get(text), "{\"k\":[1,\"two\",null]}");

    std::string str_reply;
    ASSERT_TRUE(client.request("127.0.0.1", port, "/echo", std::string("plain words"), str_reply, "", generous_ms));
    EXPECT_EQ(str_reply, "plain words");

    const char bytes[] = {'\0', '\x01', '\xff', '\r', '\n'};
    char bin_reply[16];
    int bin_len = sizeof(bin_reply);
    ASSERT_TRUE(client.request("127.0.0.1", port, "/echo", bytes, 5, bin_reply, bin_len, "", generous_ms));
    EXPECT_EQ(std::string(bin_reply, static_cast<size_t>(bin_len)), std::string(bytes, 5));
}

TEST_F(http_client_peer, a_reply_that_does_not_parse_fails_the_xml_and_json_forms_only)
{
    // A JSON object cut short leaves a partial tree in the parser's hands: still no reply.
    for (const char* path : {"/bad", "/cut-json"}) {
        outcome_t o = every_form(path, generous_ms);
        EXPECT_FALSE(o.xml) << path;
        EXPECT_FALSE(o.json) << path;
        EXPECT_TRUE(o.str) << path;
        EXPECT_TRUE(o.bin) << path;
    }
}

TEST_F(http_client_peer, a_server_that_never_answers_fails_every_form_after_the_idle_limit)
{
    const auto start = clock_type::now();
    outcome_t o = every_form("/silent", 1000);
    EXPECT_FALSE(o.xml);
    EXPECT_FALSE(o.json);
    EXPECT_FALSE(o.str);
    EXPECT_FALSE(o.bin);
    EXPECT_GE(seconds_since(start), 3.5);  // four requests, one idle second each
    EXPECT_LT(seconds_since(start), 60.0);
}

TEST_F(http_client_peer, a_refused_connection_fails_every_form_at_once)
{
    const int saved = port;
    port = closed_port();
    const auto start = clock_type::now();
    outcome_t o = every_form("/echo", generous_ms);
    port = saved;
    EXPECT_FALSE(o.xml || o.json || o.str || o.bin);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(http_client_peer, the_byte_form_needs_room_for_one_byte_more_than_the_reply)
{
    struct capacity_case {
        int capacity;
        bool accepted;
    };
    for (capacity_case c : {capacity_case{100, false}, capacity_case{101, true}, capacity_case{4096, true}}) {
        std::vector<char> buffer(static_cast<size_t>(c.capacity), 'x');
        int len = c.capacity;
        EXPECT_EQ(client.request("127.0.0.1", port, "/bytes/100", "", 0, buffer.data(), len, "", generous_ms), c.accepted)
            << c.capacity;
        if (!c.accepted) {
            EXPECT_EQ(len, c.capacity);
            EXPECT_EQ(buffer[0], 'x');
            continue;
        }
        ASSERT_EQ(len, 100);
        for (int i = 0; i < len; ++i)
            ASSERT_EQ(static_cast<unsigned char>(buffer[static_cast<size_t>(i)]), i) << i;
    }
}

TEST_F(http_client_peer, replies_are_taken_whatever_their_framing_or_status)
{
    struct framing_case {
        const char* path;
        const char* reply;
    };
    for (framing_case c : {framing_case{"/chunked", "sent in three chunks"}, framing_case{"/until-close", "sent in three chunks"},
                           framing_case{"/missing", "no such page"}}) {
        std::string reply;
        const auto start = clock_type::now();
        EXPECT_TRUE(client.request("127.0.0.1", port, c.path, std::string("sent in three chunks"), reply, "", generous_ms))
            << c.path;
        EXPECT_EQ(reply, c.reply) << c.path;
        // The chunked reply comes on a connection the server keeps open: it is taken at its last chunk.
        EXPECT_LT(seconds_since(start), 10.0) << c.path;
    }
}

TEST_F(http_client_peer, the_request_is_a_get_without_body_and_a_post_with_one)
{
    std::string reply;
    ASSERT_TRUE(client.request("127.0.0.1", port, "/inspect", std::string(), reply, "X-Extra: 1\r\n", generous_ms));
    EXPECT_EQ(reply,
              "GET /inspect HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: Java/1.8.0_66\r\n"
              "Accept: text/html,image/gif, image/jpeg, *; q=.2, */*; q=.2\r\n"
              "Content-Length: 0\r\n"
              "X-Extra: 1\r\n"
              "Connection: Keep-Alive\r\n\r\n");
    ASSERT_TRUE(client.request("127.0.0.1", port, "/inspect", std::string("hello"), reply, "", generous_ms));
    EXPECT_EQ(reply.substr(0, 24), "POST /inspect HTTP/1.1\r\n");
    EXPECT_NE(reply.find("Content-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello"), std::string::npos) << reply;
}

TEST_F(http_client_peer, a_path_or_host_with_a_line_break_is_not_sent)
{
    std::string reply;
    EXPECT_FALSE(client.request("127.0.0.1", port, "/echo HTTP/1.1\r\nX-Injected: 1\r\n", std::string("x"), reply, "",
                                generous_ms));
    EXPECT_TRUE(client.request("127.0.0.1", port, "/echo", std::string("still fine"), reply, "", generous_ms));
    EXPECT_EQ(reply, "still fine");
}

// ---------------------------------------------------------------------------------------------
// Against the framework's own server

// Answers GET /json and GET /xml with a fixed document through the reader's typed replies.
class document_handler_t : public pub_i_http_request_handler_t {
public:
    explicit document_handler_t(pub_http_server_handler_t* reader) : pub_i_http_request_handler_t(reader, nullptr)
    {
        json.reset("{\"result\":0,\"list\":[\"a\",\"b\"]}");
        xml.reset("<reply><code>0</code></reply>");
    }
    bool on_recieve_request_header(http_data_t*) override { return true; }
    bool on_recieve_request_data(SOCKET, http_data_t*, char*, int) override { return true; }
    bool on_recieve_request_end(SOCKET s, http_data_t* http) override
    {
        const std::string path = http->get_path();
        if (path.rfind("/json", 0) == 0)
            return _http_server_h->ret_response_json(s, json);
        return _http_server_h->ret_response_xml(s, xml);
    }

    pub_jsonmsg_t json;
    pub_xmlmsg_t xml;
};

struct framework_server_t {
    framework_server_t() : transport(&reader), reader(&transport), handler(&reader)
    {
        stream.init(&transport);
        reader.add_handler(&handler);
        listening = stream.listen_on(socket_addr_t("127.0.0.1", 0));
        stream.start();
    }
    ~framework_server_t() { stream.stop(); }

    pub_socket_handler_t transport;
    pub_http_server_handler_t reader;
    document_handler_t handler;
    pub_socket_stream_t stream;
    SOCKET listening;
};

TEST(http_client_framework_server, json_and_xml_replies_arrive_as_documents)
{
    sock_start();
    stdout_capture out;
    framework_server_t server;
    ASSERT_NE(server.listening, -1);
    const int port = bound_port(server.listening);
    http_client_t client;

    pub_jsonmsg_t json_reply;
    std::string text;
    ASSERT_TRUE(client.request("127.0.0.1", port, "/json", pub_jsonmsg_t(), json_reply, "", generous_ms));
    EXPECT_STREQ(json_reply.get(text), "{\"result\":0,\"list\":[\"a\",\"b\"]}");

    pub_xmlmsg_t xml_reply;
    ASSERT_TRUE(client.request("127.0.0.1", port, "/xml", pub_xmlmsg_t(), xml_reply, "", generous_ms));
    int code = -1;
    EXPECT_TRUE(xml_reply.xpath("/reply/code", code));
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(xml_reply.get(text), "<reply>\n    <code>0</code>\n</reply>\n");
}

}  // namespace
