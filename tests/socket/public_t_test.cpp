#include "public_t.h"

#include "loopback.h"
#include "stdout_capture.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <thread>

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

// A pipe takes 64 KiB at a time, so a larger text needs many writes; a signal without SA_RESTART
// cuts the blocked ones short or makes them fail with EINTR.
TEST(fd_write_all, a_text_larger_than_a_pipe_arrives_whole_through_signals)
{
    struct sigaction interrupting {};
    interrupting.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    fd_guard reading(ends[0]);
    fd_guard writing(ends[1]);
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i % 251);

    bool written = false;
    std::thread writer([&] {
        written = fd_write_all(writing.get(), text);
        writing.reset();  // the reader sees the end even if the write stopped early
    });
    std::string received;
    char piece[1024];
    ssize_t n = 0;
    do {
        // The first signal cuts a write short; the second may catch the next one before it wrote.
        pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::yield();
        pthread_kill(writer.native_handle(), SIGUSR1);
        n = ::read(reading.get(), piece, sizeof piece);
        if (n > 0)
            received.append(piece, static_cast<size_t>(n));
    } while (n > 0);
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " bytes, or out of order";
}

TEST(fd_write_all, fails_with_the_writes_error)
{
    sock_start();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    fd_guard writing(ends[1]);
    ::close(ends[0]);
    const struct {
        const char* name;
        int fd;
        int error;
    } cases[] = {
        {"no reader", writing.get(), EPIPE},
        {"no descriptor", -1, EBADF},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_FALSE(fd_write_all(c.fd, "text")) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    sock_stop();
}

TEST(replace_file, the_new_text_takes_the_place_of_the_old_with_its_mode_and_nothing_beside_it)
{
    char dir_template[] = "/tmp/replace_file_XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string path = dir + "/file";
    {
        std::ofstream(path) << "old";
    }
    ASSERT_TRUE(replace_file(path, "new text", 0600));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new text");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    errno = 0;
    EXPECT_FALSE(replace_file(dir + "/missing/file", "x", 0600));
    EXPECT_EQ(errno, ENOENT);

    DIR* listing = ::opendir(dir.c_str());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        names.push_back(entry->d_name);
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file"})) << "no temporary file is left";
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
