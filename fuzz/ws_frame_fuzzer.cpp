// Feeds a byte stream to the frame reader, once whole and once in pieces whose size the input
// chooses. A message is delivered whole or not at all: however the bytes arrive, the reader
// answers the same, delivers only messages within its limit (texts in UTF-8), acts on nothing
// after the close handshake, and never holds more than one frame of pending bytes.

#include "ws_frame_reader_t.h"

#include "fuzz_check.h"

#include <string>
#include <vector>

namespace {

constexpr std::uint64_t limit = 1000;
constexpr size_t longest_header = 14;

std::vector<ws_action_t> read_in_pieces(const std::string& bytes, size_t piece)
{
    ws_frame_reader_t reader(limit);
    std::vector<ws_action_t> actions;
    std::string pending;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        pending += bytes.substr(at, piece);
        const size_t taken = reader.take(pending.data(), pending.size(), actions);
        FUZZ_CHECK(taken <= pending.size());
        pending.erase(0, taken);
        FUZZ_CHECK(pending.size() < limit + longest_header + piece);
    }
    return actions;
}

bool same(const std::vector<ws_action_t>& a, const std::vector<ws_action_t>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].opcode != b[i].opcode || a[i].payload != b[i].payload || a[i].code != b[i].code)
            return false;
    }
    return true;
}

void check_actions(const std::vector<ws_action_t>& actions)
{
    bool closed = false;
    bool ended = false;
    for (const ws_action_t& action : actions) {
        FUZZ_CHECK(!ended);
        ended = action.kind == ws_action_t::end || action.kind == ws_action_t::echo_close;
        if (action.kind == ws_action_t::deliver) {
            FUZZ_CHECK(!closed);
            FUZZ_CHECK(action.payload.size() <= limit);
            FUZZ_CHECK(action.opcode == OPCODE_TEXT || action.opcode == OPCODE_BINARY);
            FUZZ_CHECK(action.opcode != OPCODE_TEXT || utf8_checker_t::valid(action.payload.data(), action.payload.size()));
        }
        if (action.kind == ws_action_t::pong)
            FUZZ_CHECK(!closed && action.payload.size() <= 125);
        if (action.kind == ws_action_t::refuse || action.kind == ws_action_t::echo_close) {
            FUZZ_CHECK(!closed);  // one close frame from us, at most
            closed = true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<ws_action_t> whole = read_in_pieces(bytes, bytes.size() + 1);
    check_actions(whole);
    FUZZ_CHECK(same(whole, read_in_pieces(bytes, piece)));
    return 0;
}
