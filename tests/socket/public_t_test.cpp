#include "public_t.h"

#include "loopback.h"
#include "stdout_capture.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {


TEST(socket_addr, text_form_and_fields)
{
    socket_addr_t addr("127.0.0.1", 11223);
    EXPECT_STREQ(addr.c_str(), "127.0.0.1:11223");
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_port, htons(11223));
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(addr.str_ip(), "127.0.0.1");
    EXPECT_EQ(addr.port(), 11223);
}

TEST(socket_addr, high_port_survives_the_short_argument)
{
    socket_addr_t addr("10.0.0.1", static_cast<short>(65000));
    EXPECT_STREQ(addr.c_str(), "10.0.0.1:65000");
}

TEST(socket_addr, default_and_unparsable_values)
{
    socket_addr_t none;
    EXPECT_EQ(none.sin_family, 0);
    EXPECT_EQ(none.sin_port, 0);
    EXPECT_EQ(none.sin_addr.s_addr, 0u);

    socket_addr_t garbage("not-an-address", 80);
    EXPECT_EQ(garbage.sin_addr.s_addr, INADDR_NONE);
    EXPECT_STREQ(garbage.c_str(), "255.255.255.255:80");
}

TEST(socket_addr, host_names)
{
    socket_addr_t local("localhost");
    EXPECT_EQ(local.sin_family, AF_INET);
    EXPECT_STREQ(local.c_str(), "127.0.0.1:80");

    socket_addr_t unknown("no-such-host.invalid");
    EXPECT_EQ(unknown.sin_family, 0);
    EXPECT_EQ(unknown.sin_port, 0);
    EXPECT_EQ(unknown.sin_addr.s_addr, 0u);
}

TEST(socket_addr, set_port_keeps_the_address)
{
    socket_addr_t addr("192.168.1.2", 1);
    addr.set_port(8443);
    EXPECT_STREQ(addr.c_str(), "192.168.1.2:8443");

    socket_addr_t blank;
    blank.set_port(80);
    EXPECT_EQ(blank.sin_family, AF_INET);
}

TEST(error_string, reads_errno_or_the_given_number_and_refills_the_stream)
{
    std::stringstream ostr;
    ostr << "left over";
    errno = ECONNREFUSED;
    EXPECT_EQ(get_error_string(ostr), "get_errno_string : 111:Connection refused");
    EXPECT_EQ(ostr.str(), "get_errno_string : 111:Connection refused");
    EXPECT_EQ(get_error_string(ostr, EPIPE), "get_errno_string : 32:Broken pipe");
}

TEST(byte_order, htonll_reverses_bytes_on_this_host_and_ntohll_undoes_it)
{
    ASSERT_EQ(htonl(1u), 0x01000000u) << "little-endian host expected";
    EXPECT_EQ(htonll(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(ntohll(htonll(0x1122334455667788ULL)), 0x1122334455667788ULL);
}

TEST(traces, cut_to_1023_characters_then_a_line_break)
{
    const std::string long_text(2000, 'a');
    struct trace_case {
        const char* name;
        void (*emit)(const std::string&);
    };
    const trace_case cases[] = {
        {"DebugMsg", [](const std::string& t) { DebugMsg("%s", t.c_str()); }},
        {"MYTRACE", [](const std::string& t) { MYTRACE("%s", t.c_str()); }},
    };
    for (const auto& c : cases) {
        stdout_capture captured;
        c.emit(long_text);
        EXPECT_EQ(captured.take(), std::string(1023, 'a') + "\n") << c.name;
        stdout_capture captured_2;
        c.emit("short");
        EXPECT_EQ(captured_2.take(), "short\n") << c.name;
    }
}

TEST(traces, formatted_text_is_not_used_as_a_format_again)
{
    stdout_capture captured;
    MYTRACE("%s", "100%d %s");
    EXPECT_EQ(captured.take(), "100%d %s\n");
}

TEST(sock_start, blocks_sigpipe_so_a_send_to_a_gone_peer_fails)
{
    sock_start();
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    EXPECT_TRUE(sigismember(&current, SIGPIPE));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fd_guard mine(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(::send(mine.get(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    sock_stop();
}

}  // namespace
