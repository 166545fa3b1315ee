#include "pub_socket_handler_t.h"

#include "loopback.h"
#include "stdout_capture.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

// A handler whose single transfers return scripted results, so the exact-length loops can be
// driven through partial transfers, a closed peer and errors.
class scripted_handler_t : public pub_socket_handler_t {
public:
    std::deque<int> results;  // one per call; a positive value moves min(value, asked) bytes
    mutable std::vector<int> asked;
    mutable std::string sent;

    int _recv(SOCKET, char* buffer, int len, network_data_t*) override
    {
        int r = next(len);
        for (int i = 0; i < r; ++i)
            buffer[i] = 'r';
        return r;
    }
    int _send(SOCKET, const char* buffer, int len) const override
    {
        int r = next(len);
        if (r > 0)
            sent.append(buffer, static_cast<size_t>(r));
        return r;
    }

private:
    int next(int len) const
    {
        asked.push_back(len);
        auto& queue = const_cast<std::deque<int>&>(results);
        int r = queue.empty() ? len : queue.front();
        if (!queue.empty())
            queue.pop_front();
        if (r < 0)
            errno = ECONNRESET;
        return r > 0 ? std::min(r, len) : r;
    }
};

struct transfer_case {
    const char* name;
    int len;
    std::vector<int> results;
    int expected;
    std::vector<int> expected_asks;
    const char* expected_log;  // "" for none
};

TEST(socket_handler, read_collects_exactly_len_bytes_or_reports_the_end)
{
    const transfer_case cases[] = {
        {"whole", 10, {10}, 10, {10}, ""},
        {"pieces", 10, {3, 3, 4}, 10, {10, 7, 4}, ""},
        {"peer closes midway", 10, {4, 0}, 0, {10, 6}, ":9::pub_socket_handler_t::_read error : _recv return 0 !\n\n"},
        {"error", 10, {2, -1}, -1, {10, 8},
         ":9::pub_socket_handler_t::_read error : _recv return SOCKET_ERROR : get_errno_string : 104:Connection reset by peer !\n\n"},
        {"nothing asked", 0, {}, 0, {}, ""},
    };
    for (const auto& c : cases) {
        scripted_handler_t h;
        h.results.assign(c.results.begin(), c.results.end());
        char buffer[16];
        stdout_capture captured;
        EXPECT_EQ(h._read(9, buffer, c.len, nullptr), c.expected) << c.name;
        EXPECT_EQ(captured.take(), c.expected_log) << c.name;
        EXPECT_EQ(h.asked, c.expected_asks) << c.name;
    }
}

TEST(socket_handler, write_sends_exactly_len_bytes_and_always_makes_one_send)
{
    const transfer_case cases[] = {
        {"whole", 6, {6}, 6, {6}, ""},
        {"pieces", 6, {1, 5}, 6, {6, 5}, ""},
        {"zero length still sends once", 0, {0}, 0, {0}, ":9::pub_socket_handler_t::_write error : _send return 0 !\n\n"},
        {"peer gone", 6, {2, -1}, -1, {6, 4},
         ":9::pub_socket_handler_t::_write error : _send return SOCKET_ERROR : get_errno_string : 104:Connection reset by peer !\n\n"},
    };
    for (const auto& c : cases) {
        scripted_handler_t h;
        h.results.assign(c.results.begin(), c.results.end());
        stdout_capture captured;
        EXPECT_EQ(h._write(9, "abcdef", c.len), c.expected) << c.name;
        EXPECT_EQ(captured.take(), c.expected_log) << c.name;
        EXPECT_EQ(h.asked, c.expected_asks) << c.name;
    }
}

TEST(socket_handler, delayed_writes_fill_40960_bytes_and_refuse_more_whole)
{
    scripted_handler_t h;
    const std::string full(pub_socket_handler_t::delay_buffer_size - 1, 'd');
    EXPECT_EQ(h._write_delay(3, full.data(), static_cast<int>(full.size())), static_cast<int>(full.size()));
    EXPECT_EQ(h._write_delay(3, "e", 1), 1);
    stdout_capture captured;
    EXPECT_EQ(h._write_delay(3, "f", 1), -1);
    EXPECT_EQ(captured.take(), ":3::pub_socket_handler_t::_write_delay error :write overflow !\n\n");

    EXPECT_EQ(h._flush(3), pub_socket_handler_t::delay_buffer_size);
    EXPECT_EQ(h.sent, full + "e");
    EXPECT_EQ(h._offset, 0);
}

TEST(socket_handler, flush_empties_the_buffer_even_when_sending_fails)
{
    scripted_handler_t h;
    h._write_delay(3, "abc", 3);
    h.results = {-1};
    stdout_capture captured;
    EXPECT_EQ(h._flush(3), -1);
    captured.take();
    EXPECT_EQ(h._offset, 0);
    EXPECT_EQ(h._write_delay(3, "x", 1), 1);
}

// Records what the socket handler forwards.
class recording_data_handler_t : public pub_i_data_handler_t {
public:
    using pub_i_data_handler_t::pub_i_data_handler_t;
    bool data_result = true, end_result = true, tick_result = true;
    int data_calls = 0, end_calls = 0, tick_calls = 0;

    bool on_data(SOCKET, network_data_t*) override { return ++data_calls, data_result; }
    bool on_data_end(SOCKET, network_data_t*) override { return ++end_calls, end_result; }
    bool on_tick(SOCKET, network_data_t*) override { return ++tick_calls, tick_result; }
};

class bare_data_handler_t : public pub_i_data_handler_t {
public:
    bool on_data(SOCKET, network_data_t*) override { return true; }
    bool on_data_end(SOCKET, network_data_t*) override { return true; }
};

TEST(socket_handler, hooks_forward_to_the_data_handler_and_return_its_results)
{
    pub_socket_handler_t h;
    recording_data_handler_t d(&h);
    h._data_handler = &d;
    network_data_t record;

    d.data_result = false;
    d.end_result = false;
    d.tick_result = false;
    stdout_capture captured;
    EXPECT_FALSE(h.on_recieve_data(5, &record));
    EXPECT_FALSE(h.on_disconnect(5, &record));
    EXPECT_FALSE(h.on_tick(5, &record));
    EXPECT_EQ(captured.take(), ":5::pub_socket_handler_t::on_disconnect \n\n");
    EXPECT_EQ(d.data_calls, 1);
    EXPECT_EQ(d.end_calls, 1);
    EXPECT_EQ(d.tick_calls, 1);
    EXPECT_EQ(h._pending(5, &record), 0);

    // A data handler that keeps no clock accepts every tick.
    bare_data_handler_t bare;
    h._data_handler = &bare;
    EXPECT_TRUE(h.on_tick(5, &record));
}

TEST(socket_handler, hooks_without_a_data_handler)
{
    pub_socket_handler_t h;
    network_data_t record;
    socket_addr_t peer("127.0.0.1", 4000);
    stdout_capture captured;
    EXPECT_TRUE(h.on_listen(4, &record));
    EXPECT_TRUE(h.on_connect(5, true, peer, &record));
    EXPECT_TRUE(h.on_exception(5, &record));
    EXPECT_TRUE(h.on_disconnect(5, &record));
    EXPECT_TRUE(h.on_tick(5, &record));
    EXPECT_EQ(captured.take(),
              ":4::pub_socket_handler_t::on_listen \n\n"
              ":5::pub_socket_handler_t::on_connect : connect with:127.0.0.1:4000 \n\n"
              ":5::pub_socket_handler_t::on_exception \n\n"
              ":5::pub_socket_handler_t::on_disconnect \n\n");
}

TEST(socket_handler, without_a_data_handler_bytes_are_counted_and_the_end_ends_the_connection)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fd_guard mine(pair[0]), peer(pair[1]);
    pub_socket_handler_t h;
    h._name = "plain";

    ASSERT_TRUE(send_text(peer.get(), "hello"));
    stdout_capture captured;
    EXPECT_TRUE(h.on_recieve_data(mine.get(), nullptr));
    EXPECT_EQ(captured.take(),
              "plain:" + std::to_string(mine.get()) + "::pub_socket_handler_t::on_recieve_data : read data len : 5 ");

    peer.reset();
    stdout_capture captured_2;
    EXPECT_FALSE(h.on_recieve_data(mine.get(), nullptr));
    EXPECT_THAT(captured_2.take(), HasSubstr("read data len : 0 "));
}

TEST(socket_handler, plain_transport_over_a_socket)
{
    sock_start();  // a send to a vanished peer must fail, not raise SIGPIPE
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fd_guard mine(pair[0]), peer(pair[1]);
    pub_socket_handler_t h;

    EXPECT_EQ(h._write(mine.get(), "0123456789", 10), 10);
    char buffer[10];
    EXPECT_EQ(h._read(peer.get(), buffer, 10, nullptr), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    ASSERT_TRUE(send_text(peer.get(), "abcd"));
    peer.reset();
    stdout_capture captured;
    EXPECT_EQ(h._read(mine.get(), buffer, 10, nullptr), 0);
    EXPECT_EQ(captured.take(), ":" + std::to_string(mine.get()) + "::pub_socket_handler_t::_read error : _recv return 0 !\n\n");

    stdout_capture captured_2;
    EXPECT_EQ(h._send(mine.get(), "x", 1), -1);
    captured_2.take();
}

}  // namespace
