/*
 * Exercises the socket stream's event loop over real loopback TCP: echo_server wires an echo data
 * handler, a counting socket handler and a counting stream into a listening server, test clients
 * connect from this same process, and stdout_capture collects the stream's log lines for matching.
 * The handlers and the stream keep counters (connects, ends, ticks, clears, dests, records) that
 * the loop thread writes while the test thread reads them, so they are atomic or read under a
 * lock. Most tests call stream.stop() before their final checks, so the loop has ended and its
 * records have been released. The last tests check fd_set_t on its own.
 */
#include "pub_socket_stream_t.h"

#include "loopback.h"
#include "pub_socket_handler_t.h"
#include "stdout_capture.h"
#include "test_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

// Echoes what it receives. Hangs a byte log on each record's _http (freed in on_data_end, so a
// record that is never released shows up as a leak in the sanitizer build). "close-fd" makes it
// close its own descriptor behind the stream's back.
class echo_data_handler_t : public pub_i_data_handler_t {
public:
    using pub_i_data_handler_t::pub_i_data_handler_t;

    // When set, on_tick ends any connection whose record never got a byte log, that is one that
    // has sent nothing since it was accepted; connections that have sent data are kept.
    std::atomic<bool> end_silent_on_tick{false};

    // Read under _m because the loop thread increments the count in on_data_end while the test
    // thread polls it.
    int ends()
    {
        std::lock_guard<std::mutex> guard(_m);
        return _ends;
    }
    // Returns a copy, so the caller can inspect per-socket tick counts after the lock is released
    // while ticks go on.
    std::map<SOCKET, int> ticks()
    {
        std::lock_guard<std::mutex> guard(_m);
        return _ticks;
    }

    // Reads once, up to 4096 bytes, through the socket handler, so bytes that
    // counting_socket_handler_t holds come out before anything on the wire, then appends them to
    // the record's log and writes them back. A false return, on end of stream (0) or on error
    // (negative), makes the stream end the connection and release its record.
    bool on_data(SOCKET s, network_data_t* data) override
    {
        char buffer[4096];
        int count = _sock_h->_recv(s, buffer, sizeof(buffer), data);
        if (count <= 0)
            return false;
        // The log is made on the first data only, so a connection that never sent anything keeps
        // _http null, which on_tick uses to pick out silent connections.
        if (data->_http == nullptr)
            data->_http = new std::string;
        static_cast<std::string*>(data->_http)->append(buffer, static_cast<size_t>(count));
        // Compared against this single read only: "close-fd" arriving with other bytes, or split
        // over two reads, is echoed like any other text.
        if (std::string(buffer, static_cast<size_t>(count)) == "close-fd") {
            ::close(s);
            // Returning true keeps the record in the stream although its descriptor is already
            // closed, which is the situation the closed-descriptor tests set up.
            return true;
        }
        // A short write counts as failure and ends the connection.
        return _sock_h->_write(s, buffer, count) == count;
    }
    bool on_data_end(SOCKET, network_data_t* data) override
    {
        // Deleting a null pointer does nothing, so a record that never received data passes
        // through here too; clearing _http leaves nothing for a second call to free again.
        delete static_cast<std::string*>(data->_http);
        data->_http = nullptr;
        std::lock_guard<std::mutex> guard(_m);
        ++_ends;
        return true;
    }
    bool on_tick(SOCKET s, network_data_t* data) override
    {
        {
            std::lock_guard<std::mutex> guard(_m);
            ++_ticks[s];
        }
        // False only when the flag is set and the record has no log; a connection that echoed even
        // one byte keeps returning true.
        return !(end_silent_on_tick && data->_http == nullptr);
    }

private:
    // Guards _ends and _ticks, which the loop thread writes and the test thread reads through
    // ends() and ticks().
    std::mutex _m;
    int _ends = 0;
    std::map<SOCKET, int> _ticks;
};

// With `greet`, each connection starts with "hello" held in user space, as a TLS handshake that
// ended within on_connect holds the client's first bytes: no readiness event announces them.
class counting_socket_handler_t : public pub_socket_handler_t {
public:
    using pub_socket_handler_t::pub_socket_handler_t;
    std::atomic<int> connects{0};
    std::atomic<SOCKET> last_connected{-1};
    std::atomic<bool> refuse{false};
    std::atomic<bool> greet{false};

    // Lets the base handler set up the connection first, then counts it and remembers its
    // descriptor; returning false while refuse is set makes the stream close the connection before
    // it ever reaches the data handler.
    bool on_connect(SOCKET s, bool is_accept, const socket_addr_t& addr, network_data_t* data) override
    {
        pub_socket_handler_t::on_connect(s, is_accept, addr, data);
        ++connects;
        // Only the latest descriptor is kept, so tests read it right after waiting for the
        // matching connect count.
        last_connected = s;
        // The greeting waits in user space with nothing on the socket to signal it, so only
        // _pending can reveal it to the stream.
        if (greet)
            _held[s] = "hello";
        return !refuse;
    }
    // Serves held bytes before the socket. With "hello" held and len 4096, n is 5, the whole
    // greeting is copied and erased, and the next call reaches the socket; with len 3 it returns
    // "hel" and keeps "lo" for the next call.
    int _recv(SOCKET s, char* buffer, int len, network_data_t* data) override
    {
        auto held = _held.find(s);
        if (held == _held.end() || held->second.empty())
            return pub_socket_handler_t::_recv(s, buffer, len, data);
        const int n = std::min(len, static_cast<int>(held->second.size()));
        held->second.copy(buffer, static_cast<size_t>(n));
        held->second.erase(0, static_cast<size_t>(n));
        return n;
    }
    // Reports how many held bytes are left, 0 for a socket that was never greeted, which is how
    // the stream learns of data that no readiness event will announce.
    int _pending(SOCKET s, network_data_t*) override
    {
        auto held = _held.find(s);
        return held == _held.end() ? 0 : static_cast<int>(held->second.size());
    }

private:
    std::map<SOCKET, std::string> _held;  // under the stream's _data_locker
};

// Counts on_clear and on_dest so tests can tell how the loop ended, and exposes the size of the
// stream's record table.
class counting_stream_t : public pub_socket_stream_t {
public:
    using pub_socket_stream_t::pub_socket_stream_t;

    std::atomic<int> clears{0}, dests{0};

    bool on_clear() override
    {
        ++clears;
        return pub_socket_stream_t::on_clear();
    }

    // Locks _data_locker because the loop thread adds and removes records; the count includes the
    // listening socket's record while it listens.
    size_t records()
    {
        std::lock_guard<locker_t> guard(_data_locker);
        return _datas.size();
    }

protected:
    // Counted here and handed on to the base; the tests expect one call after a normal stop and
    // also when start found nothing to serve, while on_clear is called only in the first case.
    bool on_dest() override
    {
        ++dests;
        return pub_socket_stream_t::on_dest();
    }
};

// A listening stream on 127.0.0.1 with an echo handler; the stream is destroyed first.
struct echo_server {
    // data_h is given sock_h's address before sock_h is constructed, and sock_h is given data_h's,
    // so the two refer to each other from the start.
    explicit echo_server(const settings_t& settings = settings_t()) : stream(settings) {}

    echo_data_handler_t data_h{&sock_h};
    counting_socket_handler_t sock_h{&data_h};
    counting_stream_t stream;
    SOCKET listen_sock = -1;
    int port = 0;

    // init must come before listen_on; binding port 0 lets the system pick a free port, which
    // bound_port reads back for clients. Each ASSERT here returns from start only, so the calling
    // test goes on after a failed start.
    void start()
    {
        stream.init(&sock_h);
        listen_sock = stream.listen_on(socket_addr_t("127.0.0.1", 0));
        ASSERT_GE(listen_sock, 0);
        port = bound_port(listen_sock);
        ASSERT_TRUE(stream.start(0));
    }

    // Whether the stream has taken count connections within the limit.
    bool connected(int count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // connects counts every on_connect call, including connections refused by the handler or
        // closed for lack of room.
        return wait_until([&] { return sock_h.connects == count; }, limit);
    }

    // Whether count records have left through the data handler.
    bool ended(int count)
    {
        // ends counts on_data_end calls, so this waits for records released through the data
        // handler, not merely for sockets closed.
        return wait_until([&] { return data_h.ends() == count; });
    }
};

// Sends text and returns what a single receive_some yields; a failed send gives a marker that
// shows in the failing EXPECT instead of a read that could block.
std::string echo(int fd, const std::string& text)
{
    if (!send_text(fd, text))
        return "(send failed)";
    return receive_some(fd);
}

// Builds the start of a log line that the stream prefixes with the socket number; for s = 7 and
// rest "::x" it gives "7::x".
std::string line_of(SOCKET s, const char* rest)
{
    return std::to_string(s) + rest;
}

// Serves one client, then checks that the client's close ends the connection through on_data_end,
// that stop does not close the freed number again, and that the expected log lines were printed.
TEST(socket_stream, serves_a_connection_until_the_peer_closes_and_closes_it_once)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    fd_guard client = connect_loopback(server.port);
    EXPECT_EQ(echo(client.get(), "ping"), "ping");
    ASSERT_TRUE(server.connected(1));
    SOCKET served = server.sock_h.last_connected;
    // Two records: the listening socket's and the accepted connection's.
    EXPECT_EQ(server.stream.records(), 2u);

    // Closing the client makes the server's read return 0, so on_data returns false and the stream
    // ends the connection.
    client.reset();
    ASSERT_TRUE(server.ended(1));
    ASSERT_TRUE(wait_until([&] { return !fd_is_open(served); }));
    EXPECT_EQ(server.stream.records(), 1u);  // only the listening socket's record

    // The freed number is taken again; a second close by the stream would hit this pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    fd_guard pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    server.stream.stop();
    EXPECT_TRUE(fd_is_open(pipe_fds[0]));
    EXPECT_TRUE(fd_is_open(pipe_fds[1]));
    // Stop found no record left for the served connection, so it was not ended a second time.
    EXPECT_EQ(server.data_h.ends(), 1);

    std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr(line_of(served, "::pub_socket_stream_t::on_run error :  on_recieve_data return false , continue !\n")));
    EXPECT_THAT(out, HasSubstr(line_of(served, " pub_socket_stream_t::on_disconnect : delete sock\n")));
    EXPECT_THAT(out, HasSubstr(line_of(served, " pub_socket_stream_t::on_disconnect : delete network_data\n")));
    EXPECT_THAT(out, HasSubstr(line_of(served, "::pub_socket_stream_t::on_run : create a connect with 127.0.0.1:")));
    // The values after "data:" vary between runs, so only their shape is matched.
    EXPECT_TRUE(std::regex_search(out, std::regex("pub_socket_stream_t::on_listen : create network data:[0-9A-F]{8} !\n")));
    EXPECT_TRUE(std::regex_search(
        out, std::regex("pub_socket_stream_t::on_connect : create network data:[0-9A-F]{8}, sock data:[0-9A-F]{8} !\n")));
}

// The option is read on the server's own descriptor, which lives in this same process, to check
// that the accepted connection has TCP_NODELAY set.
TEST(socket_stream, accepted_connections_send_without_delay)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    fd_guard client = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(1));
    int nodelay = 0;
    socklen_t size = sizeof(nodelay);
    ASSERT_EQ(::getsockopt(server.sock_h.last_connected, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_EQ(nodelay, 1);
    server.stream.stop();
}

// stop must return once the loop thread has ended, well within the ten seconds allowed, and leave
// no record, set entry or listening descriptor behind.
TEST(socket_stream, stop_ends_an_idle_loop_and_leaves_nothing_open)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    auto begin = std::chrono::steady_clock::now();
    server.stream.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    std::string out = capture.take();

    EXPECT_EQ(server.stream.clears, 1);
    EXPECT_EQ(server.stream.dests, 1);
    // _listen_sock goes back to -1 and the listening descriptor itself is closed, as fd_is_open
    // checks below.
    EXPECT_EQ(server.stream._listen_sock, -1);
    EXPECT_EQ(server.stream._read_sock_set.count(), 0);
    EXPECT_EQ(server.stream._except_sock_set.count(), 0);
    EXPECT_EQ(server.stream.records(), 0u);
    EXPECT_FALSE(fd_is_open(server.listen_sock));
    EXPECT_THAT(out, HasSubstr("pub_socket_stream_t::on_run : thread exit\n"));
}

// Samples the loop thread's CPU clock across two seconds of wall time with one idle client
// connected; a loop that waits uses almost none, one that polls in a tight loop would use close to
// the full two seconds.
TEST(socket_stream, an_idle_server_sleeps_in_its_wait)
{
    echo_server server;
    stdout_capture capture;
    server.start();
    fd_guard client = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(1));
    clockid_t cpu_clock;
    // get_id yields the loop thread's pthread handle, whose CPU-time clock is read below.
    ASSERT_EQ(pthread_getcpuclockid(server.stream.get_id(), &cpu_clock), 0);
    timespec before{}, after{};
    clock_gettime(cpu_clock, &before);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    clock_gettime(cpu_clock, &after);
    server.stream.stop();
    capture.take();
    // Seconds of CPU time between the samples; for example before 3.100 s and after 3.140 s give
    // 0.04, well under the 0.5 limit.
    double used = static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(used, 0.5) << "the loop spins instead of waiting";
}

// Both connections are still open at stop, so stop itself must release their records through
// on_data_end and close their sockets, which each client then sees as end of stream.
TEST(socket_stream, records_left_at_the_end_of_the_loop_are_released_through_the_handler)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    fd_guard first = connect_loopback(server.port);
    fd_guard second = connect_loopback(server.port);
    EXPECT_EQ(echo(first.get(), "one"), "one");
    EXPECT_EQ(echo(second.get(), "two"), "two");

    server.stream.stop();
    capture.take();
    EXPECT_EQ(server.data_h.ends(), 2);
    EXPECT_EQ(server.stream.records(), 0u);
    EXPECT_EQ(receive_some(first.get()), "");
    EXPECT_EQ(receive_some(second.get()), "");
}

// stop_socket is called on the test thread while the loop runs; only the named connection ends,
// and the other connection, accepted afterwards, still echoes.
TEST(socket_stream, stop_socket_from_another_thread_ends_that_connection_only)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    fd_guard doomed = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(1));
    SOCKET served = server.sock_h.last_connected;
    fd_guard other = connect_loopback(server.port);

    EXPECT_TRUE(server.stream.stop_socket(served));
    EXPECT_EQ(receive_some(doomed.get()), "");
    ASSERT_TRUE(server.ended(1));
    EXPECT_EQ(echo(other.get(), "still here"), "still here");
    server.stream.stop();
    EXPECT_THAT(capture.take(), HasSubstr(line_of(served, "::pub_socket_stream_t::stop_socket : stop socket:") +
                                              std::to_string(served) + " .\n"));
}

// With refuse set, on_connect returns false: the client sees end of stream, the record count falls
// back to the listening socket's one, and on_data_end is never called.
TEST(socket_stream, a_connection_refused_by_the_handler_is_closed_and_its_record_freed)
{
    stdout_capture capture;
    echo_server server;
    server.sock_h.refuse = true;
    server.start();
    fd_guard client = connect_loopback(server.port);
    EXPECT_EQ(receive_some(client.get()), "");
    ASSERT_TRUE(wait_until([&] { return server.stream.records() == 1; }));
    SOCKET refused = server.sock_h.last_connected;
    server.stream.stop();
    EXPECT_EQ(server.data_h.ends(), 0);  // the data layer never saw it
    EXPECT_THAT(capture.take(),
                HasSubstr(line_of(refused, "::pub_socket_stream_t::on_run error : on_connect return false , close it , continue !\n")));
}

// The server closes its own descriptor for victim while the record stays; the loop must notice,
// release that record once and go on serving other without select failing on the dead descriptor.
TEST(socket_stream, a_descriptor_closed_behind_the_loop_is_dropped_and_the_loop_goes_on)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    fd_guard victim = connect_loopback(server.port);
    fd_guard other = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(2));  // no accept may reuse the number
    ASSERT_TRUE(send_text(victim.get(), "close-fd"));
    EXPECT_EQ(receive_some(victim.get()), "");
    ASSERT_TRUE(server.ended(1));
    EXPECT_EQ(echo(other.get(), "alive"), "alive");
    // Records left: the listening socket's and other's.
    EXPECT_EQ(server.stream.records(), 2u);
    server.stream.stop();
    EXPECT_THAT(capture.take(), Not(HasSubstr("select return a error")));
}

// Before the tick finds the closed descriptor, accept hands its number to a new connection:
// the old connection ends then, once, and the new one is served.
TEST(socket_stream, a_closed_descriptor_whose_number_is_reused_ends_its_old_connection_first)
{
    stdout_capture capture;
    echo_server server;
    server.start();
    fd_guard victim = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(1));
    const SOCKET closed = server.sock_h.last_connected;
    // Made first, so that the number freed next goes to the server's accept.
    fd_guard next(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(send_text(victim.get(), "close-fd"));
    EXPECT_EQ(receive_some(victim.get()), "");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connected only after victim's server descriptor was closed, so the server's accept can
    // receive the number just freed.
    ASSERT_EQ(::connect(next.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(server.connected(2));
    // Fails the test, rather than passing it without meaning, when the accept got a different
    // number and the reuse case never arose.
    ASSERT_EQ(server.sock_h.last_connected, closed) << "the kernel gave the new connection another number";
    EXPECT_EQ(echo(next.get(), "alive"), "alive");
    // The old connection was ended once, when its number came back from accept, and the new one
    // kept its record; stop then releases the new one, bringing the count to 2.
    EXPECT_EQ(server.data_h.ends(), 1);
    EXPECT_EQ(server.stream.records(), 2u);
    server.stream.stop();
    EXPECT_EQ(server.data_h.ends(), 2);
}

// What the handler holds once a connection is accepted is served at once, though the client has
// sent nothing that would wake the loop.
TEST(socket_stream, bytes_held_from_the_accept_are_served_without_a_readiness_event)
{
    stdout_capture capture;
    echo_server server;
    server.sock_h.greet = true;
    server.start();
    fd_guard client = connect_loopback(server.port);
    const timeval limit{10, 0};
    // A receive time-out turns a loop that never serves the held greeting into a failed read after
    // ten seconds instead of a hang.
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    // The echo handler writes the held "hello" back to the client, though the client has sent
    // nothing.
    EXPECT_EQ(receive_some(client.get()), "hello");
    EXPECT_EQ(echo(client.get(), "and then"), "and then");
    server.stream.stop();
}

TEST(socket_stream, the_tick_ends_a_silent_connection_and_spares_busy_ones)
{
    stdout_capture capture;
    echo_server server;
    server.data_h.end_silent_on_tick = true;
    server.start();
    fd_guard busy = connect_loopback(server.port);
    EXPECT_EQ(echo(busy.get(), "hello"), "hello");
    // The busy client has already echoed, so its record has a byte log and on_tick keeps it.
    SOCKET busy_served = server.sock_h.last_connected;
    fd_guard silent = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(2));
    SOCKET silent_served = server.sock_h.last_connected;

    // Traffic on the busy connection keeps the loop waking up; ticks must still come about once a second.
    auto begin = std::chrono::steady_clock::now();
    // Echoes every 20 ms for 2.5 s, so the loop wakes about a hundred times; ticks must still stay
    // near one a second, hence the bounds of 1 to 6 below.
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(2500)) {
        EXPECT_EQ(echo(busy.get(), "x"), "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Meanwhile the silent connection, which never sent data, was ended by its tick.
    EXPECT_EQ(receive_some(silent.get()), "");
    ASSERT_TRUE(server.ended(1));
    EXPECT_EQ(echo(busy.get(), "after"), "after");

    auto ticks = server.data_h.ticks();
    server.stream.stop();
    std::string out = capture.take();
    EXPECT_GE(ticks[busy_served], 1);
    EXPECT_LE(ticks[busy_served], 6);
    // The listening socket is never ticked.
    EXPECT_EQ(ticks.count(server.listen_sock), 0u);
    EXPECT_THAT(out, HasSubstr(line_of(silent_served, "::pub_socket_stream_t::on_run error :  on_tick return false , continue !\n")));
    EXPECT_THAT(out, HasSubstr(line_of(silent_served, " pub_socket_stream_t::on_disconnect : delete network_data\n")));
}

// 999 connections plus the listening socket fill the stream; the next one is accepted, passes
// on_connect, and is closed. Descriptor numbers here go past the 1,024 of a select set.
TEST(socket_stream, the_connection_beyond_capacity_is_closed_while_the_others_keep_working)
{
    // Both ends of every connection live in this process, so 1,000 connections need about 2,000
    // descriptors; the test is skipped when raise_fd_limit returns less than 2,200.
    if (raise_fd_limit(4096) < 2200)
        GTEST_SKIP() << "needs about 2,200 descriptors";
    stdout_capture capture;
    echo_server server;
    server.start();
    std::vector<fd_guard> clients;
    for (int i = 0; i < 999; ++i)
        clients.push_back(connect_loopback(server.port));
    ASSERT_TRUE(server.connected(999, std::chrono::seconds(60)));
    // 999 accepted records plus the listening socket's make 1,000.
    ASSERT_TRUE(wait_until([&] { return server.stream.records() == 1000; }));

    fd_guard extra = connect_loopback(server.port);
    // The 1,000th connection passes on_connect, so connects reaches 1,000, but finds no room: it
    // is closed and its record goes through on_data_end, the single end counted, while the record
    // count stays at 1,000.
    EXPECT_EQ(receive_some(extra.get()), "");
    ASSERT_TRUE(server.ended(1));
    EXPECT_EQ(server.sock_h.connects, 1000);
    EXPECT_EQ(server.stream.records(), 1000u);

    // The first and the last client still echo after the refusal.
    EXPECT_EQ(echo(clients.front().get(), "first"), "first");
    EXPECT_EQ(echo(clients.back().get(), "last"), "last");
    server.stream.stop();
    std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr("pub_socket_stream_t::on_run error : all is full , close it , continue !"));
    // At stop the 999 remaining connections end as well: 1 + 999 = 1,000.
    EXPECT_EQ(server.data_h.ends(), 1000);
    EXPECT_EQ(server.stream.records(), 0u);
}

// With max_connections 3, the listening socket and two clients fill the stream, so the third is
// refused although its on_connect still runs, giving connects 3.
TEST(socket_stream, capacity_follows_the_connection_setting)
{
    echo_server server(settings_with({{setting_id::max_connections, "3"}}));
    stdout_capture capture;
    server.start();
    fd_guard first = connect_loopback(server.port);
    fd_guard second = connect_loopback(server.port);
    ASSERT_TRUE(server.connected(2));
    fd_guard third = connect_loopback(server.port);
    EXPECT_EQ(receive_some(third.get()), "");
    EXPECT_EQ(echo(second.get(), "ok"), "ok");
    server.stream.stop();
    EXPECT_THAT(capture.take(), HasSubstr("all is full , close it , continue !"));
    EXPECT_EQ(server.sock_h.connects, 3);
}

// A second listen_on while listening returns the existing socket rather than binding again, so the
// read set holds one entry; stop_listen then closes it and drops its record.
TEST(socket_stream, listen_on_twice_returns_the_same_socket)
{
    stdout_capture capture;
    echo_server server;
    server.stream.init(&server.sock_h);
    SOCKET first = server.stream.listen_on(socket_addr_t("127.0.0.1", 0));
    EXPECT_EQ(server.stream.listen_on(socket_addr_t("127.0.0.1", 0)), first);
    EXPECT_EQ(server.stream._read_sock_set.count(), 1);
    EXPECT_TRUE(server.stream.stop_listen());
    EXPECT_FALSE(fd_is_open(first));
    EXPECT_EQ(server.stream.records(), 0u);
    std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr("pub_socket_stream_t::stop_listen : stop listen:" + std::to_string(first) + " .\n"));
}

// Needs neither init nor a handler: with nothing listening, stop_listen returns false and prints
// nothing.
TEST(socket_stream, stop_listen_without_listening_is_false_and_silent)
{
    counting_stream_t stream;
    stdout_capture capture;
    EXPECT_FALSE(stream.stop_listen());
    EXPECT_EQ(capture.take(), "");
}

// holder keeps the port bound, so the second stream's bind fails with errno 98, address in use,
// and _listen_sock stays at -1.
TEST(socket_stream, listen_on_a_taken_port_fails_with_the_bind_text)
{
    echo_server holder;
    stdout_capture capture;
    holder.stream.init(&holder.sock_h);
    SOCKET taken = holder.stream.listen_on(socket_addr_t("127.0.0.1", 0));
    int port = bound_port(taken);

    echo_server second;
    second.stream.init(&second.sock_h);
    EXPECT_EQ(second.stream.listen_on(socket_addr_t("127.0.0.1", static_cast<short>(port))), -1);
    EXPECT_EQ(second.stream._listen_sock, -1);
    EXPECT_THAT(capture.take(),
                HasSubstr("pub_socket_stream_t::listen_on() error : ::bind(127.0.0.1::" + std::to_string(port) +
                          ") error : get_errno_string : 98:Address already in use\n"));
}

// With no handler, or with a handler but no socket, start still succeeds, but the thread returns
// without running the loop: no "thread exit" line, on_dest once and on_clear never.
TEST(socket_stream, a_stream_with_nothing_to_serve_refuses_to_run)
{
    struct setup_case {
        const char* name;
        bool with_handler;
    };
    for (const setup_case c : {setup_case{"no handler", false}, setup_case{"no socket", true}}) {
        echo_server server;
        if (c.with_handler)
            server.stream.init(&server.sock_h);
        stdout_capture capture;
        ASSERT_TRUE(server.stream.start(0));
        EXPECT_TRUE(server.stream.wait(0xFFFFFF));
        EXPECT_THAT(capture.take(), Not(HasSubstr("thread exit"))) << c.name;
        EXPECT_EQ(server.stream.dests, 1) << c.name;
        EXPECT_EQ(server.stream.clears, 0) << c.name;
    }
}

// A listening socket that completes connections in its backlog and never answers.
struct silent_peer {
    fd_guard sock{::socket(AF_INET, SOCK_STREAM, 0)};
    int port = 0;
    // Binding port 0 lets the system choose; bound_port reads back the port that clients should
    // use.
    silent_peer()
    {
        socket_addr_t addr("127.0.0.1", 0);
        ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
        ::listen(sock.get(), 8);
        port = bound_port(sock.get());
    }
};

// Returns the option's int value; value starts at 0, so a call that writes nothing reads as 0.
int int_option(int fd, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

// Each row gives a receive time-out in milliseconds and what connect is expected to make of it: in
// every row _max_block_time is the time-out in whole seconds, e.g. 1260 gives 1 and 65535 gives
// 65, and keepalive idle and interval are 10 for the first three rows but not for 65535.
TEST(socket_stream, connect_derives_idle_limit_and_keepalive_from_the_receive_timeout)
{
    struct timeout_case {
        int recv_timeout;
        int block_time;
        bool keepalive_timing;
        int keepalive_count;  // 0: the kernel refuses the count (above 127) and keeps its own
    };
    const timeout_case cases[] = {
        {999, 0, true, 100}, {1260, 1, true, 127}, {5000, 5, true, 0}, {65535, 65, false, 0},
    };
    silent_peer peer;
    for (const auto& c : cases) {
        // A fresh client stream for each row, so every connect starts with no records.
        echo_server client;
        client.stream.init(&client.sock_h);
        stdout_capture capture;
        SOCKET s = client.stream.connect(socket_addr_t("127.0.0.1", static_cast<short>(peer.port)), c.recv_timeout);
        capture.take();
        ASSERT_GE(s, 0);
        EXPECT_EQ(client.stream._max_block_time, c.block_time) << c.recv_timeout;
        EXPECT_EQ(int_option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_KEEPIDLE) == 10, c.keepalive_timing) << c.recv_timeout;
        EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_KEEPINTVL) == 10, c.keepalive_timing) << c.recv_timeout;
        if (c.keepalive_count != 0) {
            EXPECT_EQ(int_option(s, IPPROTO_TCP, TCP_KEEPCNT), c.keepalive_count) << c.recv_timeout;
        }
        EXPECT_EQ(client.sock_h.connects, 1);
        // One record, for the connection only: a client stream has no listening socket.
        EXPECT_EQ(client.stream.records(), 1u);
    }
}

// The client connects with a 2,000 ms time-out to a peer that never answers, then runs its loop,
// which must end by itself between 1.5 and 20 s, releasing the record through on_data_end and
// closing the socket.
TEST(socket_stream, a_client_loop_ends_after_its_idle_passes_and_releases_the_record)
{
    silent_peer peer;
    echo_server client;
    client.stream.init(&client.sock_h);
    stdout_capture capture;
    SOCKET s = client.stream.connect(socket_addr_t("127.0.0.1", static_cast<short>(peer.port)), 2000);
    ASSERT_GE(s, 0);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.stream.start(0));
    client.stream.wait(0xFFFFFF);
    auto took = std::chrono::steady_clock::now() - begin;
    std::string out = capture.take();
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(client.data_h.ends(), 1);
    EXPECT_EQ(client.stream.records(), 0u);
    EXPECT_FALSE(fd_is_open(s));
    EXPECT_THAT(out, HasSubstr("pub_socket_stream_t::connect : create a connect:" + std::to_string(s) + " with 127.0.0.1:" +
                               std::to_string(peer.port) + "\n"));
    EXPECT_THAT(out, HasSubstr("pub_socket_stream_t::on_run : thread exit\n"));
}

// A client stream that never ran still holds the record of its connection when it goes.
TEST(socket_stream, records_of_a_stream_that_never_ran_are_released_whichever_goes_first)
{
    silent_peer peer;
    for (bool stream_goes_first : {true, false}) {
        SCOPED_TRACE(stream_goes_first ? "stream first" : "handler first");
        // The handlers and stream are on the heap so that each order of destruction can be forced;
        // data_h's pointer back to the socket handler is set once sock_h exists.
        auto data_h = std::make_unique<echo_data_handler_t>();
        auto sock_h = std::make_unique<counting_socket_handler_t>(data_h.get());
        data_h->_sock_h = sock_h.get();
        auto stream = std::make_unique<counting_stream_t>();
        stream->init(sock_h.get());
        stdout_capture capture;
        const SOCKET s = stream->connect(socket_addr_t("127.0.0.1", static_cast<short>(peer.port)), 1000);
        ASSERT_GE(s, 0);
        if (stream_goes_first) {
            // Destroying the stream first releases the record through the still-living handler and
            // clears the handler's pointer back to the stream.
            stream.reset();
            EXPECT_EQ(data_h->ends(), 1) << "the record left through the handler";
            EXPECT_EQ(sock_h->_stream, nullptr);
        } else {
            // Destroying the handler first clears the stream's pointer to it, so the stream's
            // destruction closes the socket without any on_data_end call.
            sock_h.reset();
            EXPECT_EQ(stream->_handler, nullptr) << "the stream must not call a handler that is gone";
            stream.reset();
            EXPECT_EQ(data_h->ends(), 0);
        }
        capture.take();
        // Either way the connected socket is closed.
        EXPECT_FALSE(fd_is_open(s));
    }
}

// The peer is destroyed before the connect, leaving its port without a listener, so connect is
// refused with errno 111.
TEST(socket_stream, connect_to_a_closed_port_fails_with_the_connect_text)
{
    int port;
    {
        silent_peer gone;
        port = gone.port;
    }
    echo_server client;
    client.stream.init(&client.sock_h);
    stdout_capture capture;
    EXPECT_EQ(client.stream.connect(socket_addr_t("127.0.0.1", static_cast<short>(port)), 1000), -1);
    EXPECT_EQ(capture.take(), "pub_socket_stream_t::connect error 2 : ::connect(127.0.0.1," + std::to_string(port) +
                                       ") error : get_errno_string : 111:Connection refused\n\n");
    // A failed connect leaves nothing in the read set.
    EXPECT_EQ(client.stream._read_sock_set.count(), 0);
}

// A non-owning set keeps descriptors in insertion order: adding 7, 3, 9, 5 and removing 9 leaves
// 7, 3, 5, while maxfd stays 9 until clear resets it to 0.
TEST(fd_set, keeps_order_and_the_highest_descriptor)
{
    fd_set_t set(false);
    for (int s : {7, 3, 9, 5})
        set.add(s);
    set.del(9);
    set.del(42);  // absent: nothing
    ASSERT_EQ(set.count(), 3);
    EXPECT_EQ(set.get(0), 7);
    EXPECT_EQ(set.get(1), 3);
    EXPECT_EQ(set.get(2), 5);
    EXPECT_EQ(set.maxfd(), 9);  // not lowered by a removal
    EXPECT_TRUE(set.has(3));
    EXPECT_FALSE(set.has(9));
    set.clear();
    EXPECT_EQ(set.count(), 0);
    EXPECT_EQ(set.maxfd(), 0);
}

// An owning set closes a descriptor on del and on its own destruction; a non-owning set only drops
// it, and forget on an owning set removes without closing.
TEST(fd_set, an_owning_set_closes_what_leaves_it_and_a_mirror_does_not)
{
    int first[2], second[2];
    ASSERT_EQ(::pipe(first), 0);
    ASSERT_EQ(::pipe(second), 0);
    fd_guard keep_first(first[1]), keep_second(second[1]);
    {
        fd_set_t owner(true), mirror(false);
        for (int s : {first[0], second[0]}) {
            owner.add(s);
            mirror.add(s);
        }
        mirror.del(first[0]);
        EXPECT_TRUE(fd_is_open(first[0]));
        owner.del(first[0]);
        EXPECT_FALSE(fd_is_open(first[0]));
        mirror.clear();
        EXPECT_TRUE(fd_is_open(second[0]));
        owner.forget(second[0]);
        EXPECT_FALSE(owner.has(second[0]));
        EXPECT_TRUE(fd_is_open(second[0])) << "forget leaves the descriptor to whoever closed it";
        // Put back so that the owner's destruction at the end of the block is what closes it.
        owner.add(second[0]);
    }  // the owner's destruction closes what it still holds
    EXPECT_FALSE(fd_is_open(second[0]));
}

// copy writes the set's members into a select fd_set, replacing what was there, as bit 4 shows,
// and leaves out FD_SETSIZE and 5000, which an fd_set cannot hold.
TEST(fd_set, copy_sets_the_bits_and_skips_numbers_a_select_set_cannot_hold)
{
    fd_set_t set(false);
    set.add(3);
    set.add(FD_SETSIZE - 1);
    set.add(FD_SETSIZE);
    set.add(5000);
    fd_set bits;
    FD_SET(4, &bits);
    set.copy(&bits);
    EXPECT_TRUE(FD_ISSET(3, &bits));
    EXPECT_TRUE(FD_ISSET(FD_SETSIZE - 1, &bits));
    EXPECT_FALSE(FD_ISSET(4, &bits));
}

}  // namespace
