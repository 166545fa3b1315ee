#include "ws_frame_reader_t.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// The case table shared with the wire test (tests/socket/ws_frame_cases.txt).

std::string trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Hex with spaces between groups; "XX*N" is the byte XX N times.
std::string bytes_of(const std::string& hex)
{
    std::istringstream groups(hex);
    std::string group;
    std::string bytes;
    while (groups >> group) {
        const size_t star = group.find('*');
        if (star != std::string::npos) {
            bytes.append(std::stoul(group.substr(star + 1)), static_cast<char>(std::stoi(group.substr(0, star), nullptr, 16)));
            continue;
        }
        for (size_t i = 0; i + 1 < group.size(); i += 2)
            bytes += static_cast<char>(std::stoi(group.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string hex_of(const std::string& bytes)
{
    std::string hex;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", c);
        hex += pair;
    }
    return hex;
}

// "message 61*3, close 1002" in the form the reader's actions are written below.
std::string answers_of(const std::string& text)
{
    std::string answers;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        item = trim(item);
        const size_t space = item.find(' ');
        const std::string kind = item.substr(0, space);
        const std::string value = space == std::string::npos ? "" : item.substr(space + 1);
        answers += kind == "close" ? item : kind + " " + hex_of(bytes_of(value));
        answers += ";";
    }
    return answers;
}

std::string written(const std::vector<ws_action_t>& actions)
{
    std::string answers;
    for (const ws_action_t& action : actions) {
        switch (action.kind) {
        case ws_action_t::deliver:
            answers += "message " + hex_of(action.payload) + ";";
            break;
        case ws_action_t::pong:
            answers += "pong " + hex_of(action.payload) + ";";
            break;
        case ws_action_t::echo_close:
            answers += action.payload.empty() ? std::string("close;")
                                              : "close " + std::to_string(((action.payload[0] & 0xFF) << 8) | (action.payload[1] & 0xFF)) + ";";
            break;
        case ws_action_t::refuse:
            answers += "close " + std::to_string(action.code) + ";";
            break;
        case ws_action_t::end:
            break;
        }
    }
    return answers;
}

struct frame_case_t {
    std::string name;
    std::string bytes;
    std::string answers;
};

std::vector<frame_case_t> frame_cases()
{
    std::ifstream file(TB_SOURCE_DIR "/tests/socket/ws_frame_cases.txt");
    std::vector<frame_case_t> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t first = line.find(';');
        const size_t second = line.find(';', first + 1);
        cases.push_back({trim(line.substr(0, first)), bytes_of(line.substr(first + 1, second - first - 1)),
                         answers_of(line.substr(second + 1))});
    }
    return cases;
}

constexpr std::uint64_t limit = 65536;

// Feeds bytes in pieces of `piece` bytes, keeping what the reader leaves as a caller would.
std::vector<ws_action_t> read_in_pieces(const std::string& bytes, size_t piece)
{
    ws_frame_reader_t reader(limit);
    std::vector<ws_action_t> actions;
    std::string pending;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        pending += bytes.substr(at, piece);
        pending.erase(0, reader.take(pending.data(), pending.size(), actions));
    }
    return actions;
}

TEST(ws_frame_reader, answers_every_case_of_the_table_however_the_bytes_arrive)
{
    const std::vector<frame_case_t> cases = frame_cases();
    ASSERT_GT(cases.size(), 40u);
    for (const frame_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(read_in_pieces(c.bytes, c.bytes.size())), c.answers);
        EXPECT_EQ(written(read_in_pieces(c.bytes, 1)), c.answers);
        EXPECT_EQ(written(read_in_pieces(c.bytes, 7)), c.answers);
    }
}

TEST(ws_frame_reader, each_refusal_names_the_rule_it_broke)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"c1 80 00000000", "reserved bits set without an extension"},
        {"81 00", "client frame not masked"},
        {"83 80 00000000", "unknown opcode"},
        {"89 fe 007e 00000000", "control frame longer than 125 bytes"},
        {"09 80 00000000", "fragmented control frame"},
        {"80 80 00000000", "continuation without a message"},
        {"01 80 00000000 81 80 00000000", "new message inside a fragmented one"},
        {"81 ff 8000000000000000 00000000", "payload length with its most significant bit set"},
        {"81 ff 0000000000010001 00000000", "message longer than the limit"},
        {"88 81 00000000 03", "close payload of one byte"},
        {"88 82 00000000 03ed", "invalid close code"},
        {"88 83 00000000 03e8 ff", "close reason not UTF-8"},
        {"81 81 00000000 ff", "text not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const std::vector<ws_action_t> actions = read_in_pieces(bytes_of(c.first), 1000);
        ASSERT_FALSE(actions.empty());
        EXPECT_EQ(actions[0].kind, ws_action_t::refuse);
        EXPECT_EQ(std::string(actions[0].reason), c.second);
    }
}

TEST(ws_frame_reader, keeps_an_unfinished_frame_for_later)
{
    ws_frame_reader_t reader(limit);
    std::vector<ws_action_t> actions;
    const std::string start = bytes_of("81 85 00000000 6865");
    EXPECT_EQ(reader.take(start.data(), start.size(), actions), 0u);
    EXPECT_TRUE(actions.empty());
}

TEST(ws_frame_reader, drops_a_refused_payload_as_it_comes_and_ends_on_the_peers_close)
{
    ws_frame_reader_t reader(limit);
    std::vector<ws_action_t> actions;
    // A frame announcing a terabyte is refused on its header; its payload is taken and dropped.
    const std::string huge = bytes_of("82 ff 0000010000000000 00000000");
    EXPECT_EQ(reader.take(huge.data(), huge.size(), actions), huge.size());
    const std::string payload(40000, 'x');
    EXPECT_EQ(reader.take(payload.data(), payload.size(), actions), payload.size());
    EXPECT_EQ(written(actions), "close 1009;");
    EXPECT_TRUE(reader.closing());
    EXPECT_FALSE(reader.finished());

    // Once our close is out, a data frame is dropped whole and the peer's close ends the
    // handshake without a second close frame from us.
    ws_frame_reader_t closing(limit);
    actions.clear();
    const std::string bytes = bytes_of("81 05 68656c6c6f 81 81 00000000 41 88 82 00000000 03ea 81 81 00000000 41");
    EXPECT_EQ(closing.take(bytes.data(), bytes.size(), actions), bytes.size());
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, ws_action_t::refuse);
    EXPECT_EQ(actions[1].kind, ws_action_t::end);
    EXPECT_TRUE(closing.finished());
}

// ---------------------------------------------------------------------------------------------
// The header parse

TEST(ws_frame_header, parses_each_length_form_and_asks_for_more_bytes_when_short)
{
    struct header_case_t {
        const char* hex;
        bool complete;
        bool fin = false;
        unsigned reserved = 0;
        int opcode = 0;
        bool masked = false;
        std::uint64_t length = 0;
        size_t header_length = 0;
    };
    const std::vector<header_case_t> cases = {
        {"", false},
        {"81", false},
        {"81 05", true, true, 0, 1, false, 5, 2},
        {"81 85 0102", false},
        {"01 85 01020304", true, false, 0, 1, true, 5, 6},
        {"f2 7d", true, true, 7, 2, false, 125, 2},
        {"88 fe 00", false},
        {"88 fe 007e", false},
        {"88 7e 007e", true, true, 0, 8, false, 126, 4},
        {"89 fe ffff 01020304", true, true, 0, 9, true, 65535, 8},
        {"82 ff 00000000000100", false},
        {"82 7f 0000000000010000", true, true, 0, 2, false, 65536, 10},
        {"82 ff ffffffffffffffff 01020304", true, true, 0, 2, true, ~0ULL, 14},
        {"82 ff ffffffffffffffff 010203", false},
    };
    for (const header_case_t& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string bytes = bytes_of(c.hex);
        ws_frame_header_t header;
        const bool complete = parse_frame_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), header);
        ASSERT_EQ(complete, c.complete);
        if (!complete)
            continue;
        EXPECT_EQ(header.fin, c.fin);
        EXPECT_EQ(header.reserved, c.reserved);
        EXPECT_EQ(header.opcode, c.opcode);
        EXPECT_EQ(header.masked, c.masked);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.header_length, c.header_length);
    }
}

TEST(ws_frame_header, reads_the_masking_key_after_the_length)
{
    const std::string bytes = bytes_of("81 fe 0100 a1b2c3d4");
    ws_frame_header_t header;
    ASSERT_TRUE(parse_frame_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), header));
    EXPECT_EQ(hex_of(std::string(reinterpret_cast<const char*>(header.key), 4)), "a1b2c3d4");
}

} // namespace
