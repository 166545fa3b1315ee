#include "epoll_set_t.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

const std::atomic<bool> staying{false};

struct socket_pair_t {
    socket_pair_t() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~socket_pair_t()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// Wake-ups that come together end one wait (the loop then looks at everything that woke it); a
// drained one ends none.
TEST(epoll_set, a_wake_up_ends_the_next_wait_once_and_is_not_a_ready_socket)
{
    epoll_set_t set;
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(set.wake());
    ASSERT_TRUE(set.wake());
    std::vector<socket_ready_t> ready;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(set.wait(20000, staying, ready), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(ready.empty());
    EXPECT_TRUE(set.woken());
    EXPECT_EQ(set.wait(0, staying, ready), 0);
    EXPECT_FALSE(set.woken());

    ASSERT_TRUE(set.wake());
    set.drain();
    EXPECT_EQ(set.wait(0, staying, ready), 0);
}

// A mark stands for bytes already read: the next wait reports the socket at once, once.
TEST(epoll_set, a_marked_socket_is_reported_readable_by_the_next_wait_only)
{
    socket_pair_t pair;
    epoll_set_t set;
    ASSERT_TRUE(set.add(pair.fds[0]));
    set.mark_readable(pair.fds[0]);
    set.mark_readable(pair.fds[0]);
    std::vector<socket_ready_t> ready;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_GE(set.wait(20000, staying, ready), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].sock, pair.fds[0]);
    EXPECT_TRUE(ready[0].readable);
    ready.clear();
    set.wait(0, staying, ready);
    EXPECT_TRUE(ready.empty());
}

TEST(epoll_set, a_socket_is_reported_for_what_it_is_watched_for)
{
    socket_pair_t pair;
    epoll_set_t set;
    ASSERT_TRUE(set.add(pair.fds[0]));
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);

    struct step {
        const char* what;
        bool readable;
        bool writable;
        int count;
        bool reported_readable;
        bool reported_writable;
    };
    const step steps[] = {
        {"data, watched for data", true, false, 1, true, false},
        {"data and room, watched for both", true, true, 1, true, true},
        {"room, watched for room only", false, true, 1, false, true},
        {"watched for neither", false, false, 0, false, false},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        if (&s != &steps[0]) {
            ASSERT_TRUE(set.modify(pair.fds[0], s.readable, s.writable));
        }
        std::vector<socket_ready_t> ready;
        ASSERT_EQ(set.wait(0, staying, ready), s.count);
        if (s.count == 0)
            continue;
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].sock, pair.fds[0]);
        EXPECT_EQ(ready[0].readable, s.reported_readable);
        EXPECT_EQ(ready[0].writable, s.reported_writable);
        EXPECT_FALSE(ready[0].exceptional);
    }
    set.remove(pair.fds[0]);
    EXPECT_FALSE(set.modify(pair.fds[0], true, false)) << "no longer watched";
}

}  // namespace
