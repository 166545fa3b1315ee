// Overflow streams behind a listening stream: connections beyond the stream's own cap are served
// by them through the same handler, beyond all of them the connection is closed, an idle overflow
// stream sleeps, and every connection ends once with its descriptor closed once.

#include "pub_socket_stream_null_t.h"

#include "loopback.h"
#include "pub_socket_handler_t.h"
#include "stdout_capture.h"
#include "test_settings.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// The main stream watches its listening socket and 3 connections, each overflow stream 4.
constexpr int own_cap = 4;
constexpr int overflow_streams = 2;
constexpr int capacity = own_cap - 1 + overflow_streams * own_cap;

// Echoes what arrives; counts the ends of each connection and where each was served from.
class echo_handler_t : public pub_i_data_handler_t {
public:
    bool on_data(SOCKET s, network_data_t* data) override
    {
        char buffer[256];
        int n = _sock_h->_recv(s, buffer, sizeof(buffer), data);
        if (n <= 0)
            return false;
        std::lock_guard<std::mutex> guard(_m);
        serving_threads.insert(pthread_self());
        return _sock_h->_write(s, buffer, n) == n;
    }
    bool on_data_end(SOCKET s, network_data_t*) override
    {
        std::lock_guard<std::mutex> guard(_m);
        ++ends[s];
        ++total_ends;
        return true;
    }
    int ends_in_all()
    {
        std::lock_guard<std::mutex> guard(_m);
        return total_ends;
    }
    std::map<SOCKET, int> ends_so_far()
    {
        std::lock_guard<std::mutex> guard(_m);
        return ends;
    }

    std::map<SOCKET, int> ends;  // by descriptor number, which a later connection may reuse
    int total_ends = 0;
    std::set<pthread_t> serving_threads;

private:
    std::mutex _m;
};

struct overflow_server_t {
    overflow_server_t()
        : stream(std::make_unique<pub_socket_stream_t>(
              settings_with({{setting_id::max_connections, "4"}, {setting_id::overflow_streams, "2"}})))
    {
        transport._data_handler = &echo;
        echo._sock_h = &transport;
        stream->init(&transport);
        listening = stream->listen_on(socket_addr_t("127.0.0.1", 0));
        stream->start();
    }
    ~overflow_server_t() { stream->stop(); }

    echo_handler_t echo;
    pub_socket_handler_t transport;
    std::unique_ptr<pub_socket_stream_t> stream;
    SOCKET listening = -1;
};

bool echoed(const fd_guard& conn, const std::string& text)
{
    return send_text(conn.get(), text) && receive_some(conn.get()) == text;
}

int open_descriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own
}

// Context switches of every thread of the process so far.
long context_switches()
{
    long total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    ::closedir(dir);
    return total;
}

TEST(overflow_streams, serve_beyond_the_stream_cap_and_refuse_beyond_their_own)
{
    stdout_capture out;
    const int descriptors_before = open_descriptors();
    std::vector<SOCKET> server_sockets;
    {
        overflow_server_t server;
        ASSERT_NE(server.listening, -1);
        const int port = bound_port(server.listening);
        std::vector<fd_guard> clients;
        for (int i = 0; i < capacity; ++i) {
            clients.push_back(connect_loopback(port));
            ASSERT_TRUE(echoed(clients.back(), "hello " + std::to_string(i))) << i;
        }
        EXPECT_EQ(server.echo.serving_threads.size(), 1u + overflow_streams);

        fd_guard refused = connect_loopback(port);
        EXPECT_EQ(receive_some(refused.get()), "");  // closed after the handler saw it

        // A slot freed in an overflow stream is taken by the next connection.
        clients.back().reset();
        ASSERT_TRUE(wait_until([&] { return server.echo.ends_in_all() == 2; }));  // the refused one and this one
        clients.push_back(connect_loopback(port));
        EXPECT_TRUE(echoed(clients.back(), "late"));
        clients.clear();
        ASSERT_TRUE(wait_until([&] { return server.echo.ends_in_all() == capacity + 2; }));
    }
    EXPECT_EQ(open_descriptors(), descriptors_before);
    EXPECT_NE(out.take().find("all is full , close it , continue !"), std::string::npos);
}

TEST(overflow_streams, connections_still_open_at_stop_end_once_through_the_handler)
{
    stdout_capture out;
    const int descriptors_before = open_descriptors();
    std::vector<fd_guard> clients;
    echo_handler_t* echo = nullptr;
    std::map<SOCKET, int> ends;
    {
        overflow_server_t server;
        echo = &server.echo;
        const int port = bound_port(server.listening);
        for (int i = 0; i < capacity; ++i) {
            clients.push_back(connect_loopback(port));
            ASSERT_TRUE(echoed(clients.back(), "x"));
        }
        server.stream->stop();
        ends = echo->ends_so_far();
    }
    EXPECT_EQ(ends.size(), static_cast<size_t>(capacity));
    for (const auto& entry : ends)
        EXPECT_EQ(entry.second, 1) << entry.first;
    for (fd_guard& c : clients)
        EXPECT_EQ(receive_some(c.get()), "");
    clients.clear();
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST(overflow_streams, an_idle_overflow_stream_sleeps_instead_of_polling)
{
    stdout_capture out;
    overflow_server_t server;
    const long before = context_switches();
    ::sleep(2);
    // Each loop wakes about once a second; a loop that polls every millisecond would wake 2,000 times.
    EXPECT_LT(context_switches() - before, 100);
}

}  // namespace
