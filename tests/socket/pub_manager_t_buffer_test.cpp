// The buffer server and client against each other, the server against an independent peer that
// builds frames by hand, and the client against scripted replies.

#include "pub_manager_t.h"

#include "child_process.h"
#include "loopback.h"
#include "stdout_capture.h"
#include "test_settings.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int generous_ms = 20000;

// Answers "echo:" + payload and keeps every payload it saw. With hold set, each run waits until
// that many runs are in progress at once (or the limit passes), to show that workers overlap.
class echo_task_t : public task_t {
public:
    bool run(void* param) override
    {
        auto* record = static_cast<buffer_task_t*>(param);
        std::string payload(record->_buffer, static_cast<size_t>(record->_len));
        {
            std::unique_lock<std::mutex> lock(_mutex);
            payloads.push_back(payload);
            ++in_progress;
            max_in_progress = std::max(max_in_progress, in_progress);
            _changed.notify_all();
            _changed.wait_for(lock, std::chrono::seconds(10), [this] { return in_progress >= hold; });
            --in_progress;
        }
        const std::string reply = "echo:" + payload;
        return record->reply(reply.data(), static_cast<int>(reply.size()));
    }

    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return payloads;
    }

    int hold = 0;
    int in_progress = 0;
    int max_in_progress = 0;
    std::vector<std::string> payloads;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
};

class buffer_exchange : public testing::Test {
protected:
    void SetUp() override
    {
        sock_start();
        server.set_task(&task);
        ASSERT_TRUE(server.start_listen("127.0.0.1", 0));
        port = bound_port(server._server._listen_sock);
    }

    std::string ask(buffer_client_t& client, const std::string& payload)
    {
        const std::string frame = make_buffer_frame(payload.data(), static_cast<int>(payload.size()));
        if (!client.request("127.0.0.1", port, frame.data(), static_cast<int>(frame.size()), generous_ms))
            return "<request failed>";
        return std::string(client._response_buffer.get(), static_cast<size_t>(client._response_buffer_len));
    }

    stdout_capture out;
    echo_task_t task;
    buffer_server_t server;
    int port = 0;
};

TEST_F(buffer_exchange, each_request_gets_its_reply_and_the_client_can_ask_again)
{
    buffer_client_t client;
    EXPECT_EQ(ask(client, "first"), "echo:first");
    EXPECT_EQ(ask(client, std::string("\0bin\xff", 5)), std::string("echo:\0bin\xff", 10));
    EXPECT_EQ(ask(client, ""), "echo:");
    EXPECT_EQ(task.seen(), (std::vector<std::string>{"first", std::string("\0bin\xff", 5), ""}));
}

TEST_F(buffer_exchange, connections_at_once_are_served_by_several_workers)
{
    constexpr int clients = 4;
    task.hold = clients;  // each message waits until all four are being handled together
    std::vector<std::string> replies(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([this, i, &replies] {
            buffer_client_t client;
            replies[static_cast<size_t>(i)] = ask(client, "client " + std::to_string(i));
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(replies[static_cast<size_t>(i)], "echo:client " + std::to_string(i));
    EXPECT_EQ(task.max_in_progress, clients);
}

TEST_F(buffer_exchange, a_stopped_server_refuses_and_a_restarted_one_serves)
{
    buffer_client_t client;
    server.stop_listen();
    const std::string frame = make_buffer_frame("x", 1);
    EXPECT_FALSE(client.request("127.0.0.1", port, frame.data(), static_cast<int>(frame.size()), generous_ms));
    ASSERT_TRUE(server.start_listen("127.0.0.1", 0));
    port = bound_port(server._server._listen_sock);
    EXPECT_EQ(ask(client, "again"), "echo:again");
}

// ---------------------------------------------------------------------------------------------
// Against the hand-built frames of an independent peer

struct peer_case {
    const char* scenario;
    std::vector<std::string> payloads;  // what the task must have seen, in any order
};

class buffer_server_peer : public buffer_exchange, public testing::WithParamInterface<peer_case> {};

TEST_P(buffer_server_peer, answers_whole_frames_and_closes_on_bad_lengths)
{
    child_process peer({"/usr/bin/python3", source_path("tests/socket/peers/buffer_peer.py"), std::to_string(port),
                        GetParam().scenario});
    std::string output;
    EXPECT_EQ(peer.finish(output), 0) << output;
    std::vector<std::string> seen = task.seen();
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = GetParam().payloads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(scenarios, buffer_server_peer,
                         testing::Values(peer_case{"pieces", {"slowly", "quick"}},
                                         peer_case{"pipelined", {"one", "two"}}, peer_case{"marker", {"odd"}},
                                         peer_case{"absurd", {}}, peer_case{"short", {}}),
                         [](const testing::TestParamInfo<peer_case>& info) { return std::string(info.param.scenario); });

TEST(buffer_server_limit, the_frame_limit_is_a_setting)
{
    sock_start();
    stdout_capture out;
    echo_task_t task;
    buffer_server_t server(settings_with({{setting_id::buffer_max_frame, "1000"}}));
    server.set_task(&task);
    ASSERT_TRUE(server.start_listen("127.0.0.1", 0));
    child_process peer({"/usr/bin/python3", source_path("tests/socket/peers/buffer_peer.py"),
                        std::to_string(bound_port(server._server._listen_sock)), "limit", "1000"});
    std::string output;
    EXPECT_EQ(peer.finish(output), 0) << output;
    EXPECT_EQ(task.seen(), std::vector<std::string>{std::string(998, 'x')});
}

// ---------------------------------------------------------------------------------------------
// The client against scripted replies

// Accepts one connection, reads the request frame, writes reply (if any) and closes.
class scripted_reply_server {
public:
    explicit scripted_reply_server(std::string reply) : _listen(::socket(AF_INET, SOCK_STREAM, 0))
    {
        socket_addr_t addr("127.0.0.1", 0);
        ::bind(_listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
        ::listen(_listen.get(), 1);
        port = bound_port(_listen.get());
        _thread = std::thread([this, reply] {
            fd_guard conn(::accept(_listen.get(), nullptr, nullptr));
            std::string request;
            while (request.size() < 4 || request.size() < 4 + ntohl(*reinterpret_cast<const uint32_t*>(request.data()))) {
                char buffer[4096];
                ssize_t n = ::recv(conn.get(), buffer, sizeof(buffer), 0);
                if (n <= 0)
                    return;
                request.append(buffer, static_cast<size_t>(n));
            }
            send_text(conn.get(), reply);
        });
    }
    ~scripted_reply_server() { _thread.join(); }

    int port = 0;

private:
    fd_guard _listen;
    std::thread _thread;
};

std::string raw_frame(uint32_t n, const std::string& marker, const std::string& payload)
{
    const uint32_t length = htonl(n);
    return std::string(reinterpret_cast<const char*>(&length), 4) + marker + payload;
}

struct reply_case {
    const char* name;
    std::string reply;
    int payload_len;  // 0: no reply recorded
};

class buffer_client_reply : public testing::TestWithParam<reply_case> {};

TEST_P(buffer_client_reply, takes_one_well_formed_reply_of_at_most_40960_bytes)
{
    sock_start();
    stdout_capture out;
    scripted_reply_server server(GetParam().reply);
    buffer_client_t client;
    const std::string frame = make_buffer_frame("q", 1);
    EXPECT_TRUE(client.request("127.0.0.1", server.port, frame.data(), static_cast<int>(frame.size()), generous_ms));
    EXPECT_EQ(client._response_buffer_len, GetParam().payload_len);
}

INSTANTIATE_TEST_SUITE_P(
    replies, buffer_client_reply,
    testing::Values(reply_case{"largest", raw_frame(40960, std::string("\x0a\x00", 2), std::string(40958, 'r')), 40958},
                    reply_case{"too_large", raw_frame(40961, std::string("\x0a\x00", 2), std::string(40959, 'r')), 0},
                    reply_case{"wrong_marker", raw_frame(5, "AB", "abc"), 0},
                    reply_case{"cut_short", raw_frame(10, std::string("\x0a\x00", 2), "abc"), 0},
                    reply_case{"none", "", 0}),
    [](const testing::TestParamInfo<reply_case>& info) { return std::string(info.param.name); });

TEST(buffer_client, a_refused_connection_fails_the_request)
{
    stdout_capture out;
    fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
    socket_addr_t addr("127.0.0.1", 0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
    buffer_client_t client;
    const std::string frame = make_buffer_frame("q", 1);
    EXPECT_FALSE(client.request("127.0.0.1", bound_port(s.get()), frame.data(), static_cast<int>(frame.size()), 1000));
}

}  // namespace
