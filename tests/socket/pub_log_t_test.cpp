#include "pub_log_t.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {


const char* const time_pattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

std::vector<std::string> file_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class log_file : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tb_log_XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(pattern);  // open() must create it
        path = pattern;
    }
    void TearDown() override { ::unlink(path.c_str()); }

    std::string path;
};

TEST(log, without_file_the_message_a_line_break_and_an_empty_line)
{
    log_t log;
    stdout_capture captured;
    EXPECT_TRUE(log.write(log_t::L_ERROR, "x=%d", 5));
    EXPECT_EQ(captured.take(), "x=5\n\n");
}

// Each character that could steer a terminal or reorder what is shown comes out as an escape;
// everything else, its neighbours included, as it was.
TEST(log, escape_for_log_writes_controls_and_reordering_characters_as_escapes)
{
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain and accented", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"c0 and del", "a\nb\rc\td\x1b[2J\x7f", "a\\u000ab\\u000dc\\u0009d\\u001b[2J\\u007f"},
        {"c1 csi", "\xC2\x9B" "31m", "\\u009b31m"},
        {"c1 first and last", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
        {"no-break space after c1", "\xC2\xA0", "\xC2\xA0"},
        {"bidi overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"bidi isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        // U+2029, U+202F, U+2065, U+206A
        {"neighbours of the ranges", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"lone c1 byte", "\x9B" "31m", "\\u009b31m"},
        {"cut sequence", "ab\xE2\x80", "ab\\u00e2\\u0080"},
        {"overlong csi", "\xC0\x9B", "\\u00c0\\u009b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_for_log(c.text), c.shown) << c.name;
    EXPECT_EQ(escape_for_log("a\nb\tc\rd", "\n\t"), "a\nb\tc\\u000dd");
    EXPECT_EQ(escape_for_log(std::string("a\0b", 3), "\n"), "a\\u0000b");
}

TEST(log, a_line_keeps_its_breaks_and_tabs_but_no_other_control)
{
    log_t log;
    stdout_capture captured;
    log.write(log_t::L_ERROR, "origin %s\tend\nnext", "https://a\xC2\x9B" "2J\xE2\x80\xAEx\x1b");
    EXPECT_EQ(captured.take(), "origin https://a\\u009b2J\\u202ex\\u001b\tend\nnext\n\n");
}

TEST(log, without_file_a_long_message_is_cut_to_1023_characters)
{
    log_t log;
    const std::string text(2000, 'm');
    stdout_capture captured;
    log.write(log_t::L_INFO, "%s", text.c_str());
    EXPECT_EQ(captured.take(), std::string(1023, 'm') + "\n");

    // 1,022 characters still leave room for the message's own line break.
    stdout_capture captured_2;
    log.write(log_t::L_INFO, "%s", std::string(1022, 'm').c_str());
    EXPECT_EQ(captured_2.take(), std::string(1022, 'm') + "\n\n");
}

TEST(log, out_level_drops_lower_levels_and_unknown_names_mean_debug)
{
    struct level_case {
        const char* setting;
        int number;
        std::vector<bool> written;  // DEBUG, INFO, EVENT, WARN, ERROR
    };
    const level_case cases[] = {
        {"WARN", 3, {false, false, false, true, true}},
        {"ERROR", 4, {false, false, false, false, true}},
        {"INFO", 1, {false, true, true, true, true}},
        {"verbose", 0, {true, true, true, true, true}},
    };
    log_t log;
    for (const auto& c : cases) {
        stdout_capture captured;
        log.set_out_level(c.setting);
        EXPECT_EQ(captured.take(), std::string("SET LOG LEVEL : ") + c.setting + ":" + std::to_string(c.number) + "\n");
        for (int level = log_t::L_DEBUG; level <= log_t::L_ERROR; ++level) {
            stdout_capture captured_2;
            log.write(static_cast<log_t::level_t>(level), "m");
            EXPECT_EQ(captured_2.take().empty(), !c.written[static_cast<size_t>(level)])
                << c.setting << " level " << level;
        }
    }
}

TEST(log, level_names)
{
    log_t log;
    const char* const names[] = {"DEBUG", "INFO", "EVENT", "WARN", "ERROR"};
    for (int level = log_t::L_DEBUG; level <= log_t::L_ERROR; ++level)
        EXPECT_STREQ(log.log_level(static_cast<log_t::level_t>(level)), names[level]);
}

TEST(log, find_level_knows_exactly_the_level_names)
{
    const std::pair<const char*, log_t::level_t> known[] = {
        {"DEBUG", log_t::L_DEBUG}, {"INFO", log_t::L_INFO}, {"EVENT", log_t::L_EVENT},
        {"WARN", log_t::L_WARN}, {"ERROR", log_t::L_ERROR}};
    for (const auto& [name, expected] : known) {
        log_t::level_t level = log_t::L_ERROR;
        EXPECT_TRUE(log_t::find_level(name, level)) << name;
        EXPECT_EQ(level, expected) << name;
    }
    for (const char* name : {"", "debug", "INFO ", "WARNING", "1"}) {
        log_t::level_t level = log_t::L_WARN;
        EXPECT_FALSE(log_t::find_level(name, level)) << name;
        EXPECT_EQ(level, log_t::L_WARN) << "left as it was: " << name;
    }
}

TEST_F(log_file, each_message_goes_to_standard_output_and_to_the_file_with_time_and_level)
{
    log_t log;
    ASSERT_TRUE(log.open(path.c_str()));
    stdout_capture captured;
    log.write(log_t::L_WARN, "disk %s", "full");
    std::string out = captured.take();
    ASSERT_TRUE(log.close());

    const std::regex message_line(std::string(time_pattern) + " : WARN : disk full");
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string(time_pattern) + " : WARN : disk full\n"))) << out;
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(time_pattern) + " : log file opend !"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], message_line)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string(time_pattern) + " : log file closed !"))) << lines[2];

    // Closed again: back to the short form.
    stdout_capture captured_2;
    log.write(log_t::L_WARN, "after");
    EXPECT_EQ(captured_2.take(), "after\n\n");
}

TEST_F(log_file, reopening_appends)
{
    log_t log;
    ASSERT_TRUE(log.open(path.c_str()));
    log.close();
    ASSERT_TRUE(log.open(path.c_str()));
    log.close();
    EXPECT_EQ(file_lines(path).size(), 4u);
}

TEST(log, a_file_that_cannot_be_opened_is_reported)
{
    log_t log;
    stdout_capture captured;
    EXPECT_FALSE(log.open("/nonexistent-dir/x.log"));
    EXPECT_EQ(captured.take(), "log_t::open error : open file /nonexistent-dir/x.log error !\n");
    stdout_capture captured_2;
    log.write(log_t::L_INFO, "still short");
    EXPECT_EQ(captured_2.take(), "still short\n\n");
}

TEST_F(log_file, lines_from_many_threads_stay_whole_in_the_file)
{
    log_t log;
    ASSERT_TRUE(log.open(path.c_str()));
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    stdout_capture captured;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < per_thread; ++i)
                log.write(log_t::L_INFO, "thread %d message %d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    }
    for (auto& w : writers)
        w.join();
    captured.take();
    log.close();

    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread + 2));
    const std::regex line(std::string(time_pattern) + " : INFO : thread (\\d) message \\d+ ([a-d])\\2{99}");
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        ASSERT_TRUE(std::regex_match(lines[i], line)) << lines[i];
}

TEST(log, global_log_is_usable)
{
    stdout_capture captured;
    g_log.write(log_t::L_DEBUG, "%s:%d::%s", "", 7, "hello");
    EXPECT_EQ(captured.take(), ":7::hello\n\n");
}

}  // namespace
