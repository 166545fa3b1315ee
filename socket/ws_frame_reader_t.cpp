#include "ws_frame_reader_t.h"

#include <algorithm>

namespace {

bool is_control(int opcode)
{
    return (opcode & 0x8) != 0;
}

bool is_known(int opcode)
{
    return opcode == OPCODE_CONTINUATION || opcode == OPCODE_TEXT || opcode == OPCODE_BINARY
           || opcode == CLOSE_CONN || opcode == OPCODE_PING || opcode == OPCODE_PONG;
}

// Codes a peer may send in a close frame: the defined ones that are not reserved for local use
// (1004 to 1006, 1015), and those of libraries and applications.
bool is_valid_close_code(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

int close_code_of(const std::string& payload)
{
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

// What a rule looks at: the frame's header, the message being assembled and, once the whole
// frame is there, its payload.
struct frame_view_t {
    const ws_frame_header_t& header;
    int message_opcode;          // 0 when no fragmented message is open
    std::uint64_t message_size;  // its payload so far
    std::uint64_t max_message;
    const std::string* payload;  // null while only the header is looked at
    bool text_valid;             // the text message so far, this frame's payload included, can be UTF-8
};

struct frame_rule_t {
    const char* reason;  // named in the log line of the refusal
    int code;            // the close code sent
    bool (*broken)(const frame_view_t& frame);
};

// Checked on the header alone, in this order, before any of the payload is kept.
const frame_rule_t header_rules[] = {
    {"reserved bits set without an extension", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) { return f.header.reserved != 0; }},
    {"unknown opcode", WS_CLOSE_PROTOCOL_ERROR, [](const frame_view_t& f) { return !is_known(f.header.opcode); }},
    {"client frame not masked", WS_CLOSE_PROTOCOL_ERROR, [](const frame_view_t& f) { return !f.header.masked; }},
    {"control frame longer than 125 bytes", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) { return is_control(f.header.opcode) && f.header.length > 125; }},
    {"fragmented control frame", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) { return is_control(f.header.opcode) && !f.header.fin; }},
    {"continuation without a message", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) { return f.header.opcode == OPCODE_CONTINUATION && f.message_opcode == 0; }},
    {"new message inside a fragmented one", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) {
         return (f.header.opcode == OPCODE_TEXT || f.header.opcode == OPCODE_BINARY) && f.message_opcode != 0;
     }},
    {"payload length with its most significant bit set", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) { return (f.header.length >> 63) != 0; }},
    {"message longer than the limit", WS_CLOSE_TOO_BIG,
     [](const frame_view_t& f) {
         return !is_control(f.header.opcode) && f.header.length > f.max_message - f.message_size;
     }},
};

// Checked once the frame's payload is whole.
const frame_rule_t payload_rules[] = {
    {"close payload of one byte", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) { return f.header.opcode == CLOSE_CONN && f.payload->size() == 1; }},
    {"invalid close code", WS_CLOSE_PROTOCOL_ERROR,
     [](const frame_view_t& f) {
         return f.header.opcode == CLOSE_CONN && f.payload->size() >= 2 && !is_valid_close_code(close_code_of(*f.payload));
     }},
    {"close reason not UTF-8", WS_CLOSE_INVALID_DATA,
     [](const frame_view_t& f) {
         return f.header.opcode == CLOSE_CONN && f.payload->size() > 2 &&
                !utf8_checker_t::valid(f.payload->data() + 2, f.payload->size() - 2);
     }},
    {"text not UTF-8", WS_CLOSE_INVALID_DATA, [](const frame_view_t& f) { return !f.text_valid; }},
};

template <size_t N>
const frame_rule_t* first_broken(const frame_rule_t (&rules)[N], const frame_view_t& frame)
{
    const auto found = std::find_if(rules, rules + N, [&frame](const frame_rule_t& rule) { return rule.broken(frame); });
    return found == rules + N ? nullptr : found;
}

} // namespace

bool parse_frame_header(const unsigned char* bytes, size_t size, ws_frame_header_t& header)
{
    if (size < 2)
        return false;
    header.fin = (bytes[0] & FIN) != 0;
    header.reserved = (bytes[0] >> 4) & 0x7;
    header.opcode = bytes[0] & OPCODE;
    header.masked = (bytes[1] & MASKED) != 0;
    const unsigned short_length = bytes[1] & PAYLOAD_LEN;
    const size_t extra = short_length == PAYLOAD_LEN_EXT16 ? 2 : short_length == PAYLOAD_LEN_EXT64 ? 8 : 0;
    header.header_length = 2 + extra + (header.masked ? 4 : 0);
    if (size < header.header_length)
        return false;
    header.length = extra == 0 ? short_length : 0;
    for (size_t i = 0; i < extra; ++i)
        header.length = (header.length << 8) | bytes[2 + i];
    if (header.masked)
        std::copy(bytes + 2 + extra, bytes + 6 + extra, header.key);
    return true;
}

size_t ws_frame_reader_t::take(const char* bytes, size_t size, std::vector<ws_action_t>& actions, bool one_message)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t pos = 0;
    const auto delivered = [&] {
        return !actions.empty() && actions.back().kind == ws_action_t::deliver;
    };
    while (pos < size && !_finished && !(one_message && delivered())) {
        if (_skip > 0) {
            const size_t dropped = static_cast<size_t>(std::min<std::uint64_t>(_skip, size - pos));
            pos += dropped;
            _skip -= dropped;
            continue;
        }
        ws_frame_header_t header;
        if (!parse_frame_header(in + pos, size - pos, header))
            break;
        if (!admit(header, actions)) {
            pos += header.header_length;
            _skip = header.length;
            continue;
        }
        if (size - pos - header.header_length < header.length)
            break;
        std::string payload(bytes + pos + header.header_length, static_cast<size_t>(header.length));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ header.key[i % 4]);
        pos += header.header_length + payload.size();
        handle(header, payload, actions);
    }
    return _finished ? size : pos;
}

// Whether the frame's payload is to be kept. Once a close frame went out only the peer's close
// frame counts.
bool ws_frame_reader_t::admit(const ws_frame_header_t& header, std::vector<ws_action_t>& actions)
{
    if (_closing)
        return header.opcode == CLOSE_CONN && header.length <= 125;
    const frame_view_t view{header, _message_opcode, _message.size(), _max_message, nullptr, true};
    const frame_rule_t* broken = first_broken(header_rules, view);
    if (broken == nullptr)
        return true;
    refuse(broken->code, broken->reason, actions);
    return false;
}

void ws_frame_reader_t::handle(const ws_frame_header_t& header, std::string& payload, std::vector<ws_action_t>& actions)
{
    if (_closing) {
        // The peer answers our close: the handshake is over.
        _finished = true;
        actions.push_back({ws_action_t::end});
        return;
    }
    const bool is_text = header.opcode == OPCODE_TEXT
                         || (header.opcode == OPCODE_CONTINUATION && _message_opcode == OPCODE_TEXT);
    if (header.opcode == OPCODE_TEXT)
        _utf8.reset();
    const bool text_valid = !is_text || (_utf8.feed(payload.data(), payload.size()) && (!header.fin || _utf8.complete()));
    const frame_view_t view{header, _message_opcode, _message.size(), _max_message, &payload, text_valid};
    if (const frame_rule_t* broken = first_broken(payload_rules, view)) {
        refuse(broken->code, broken->reason, actions);
        if (header.opcode == CLOSE_CONN) {
            // The peer has closed already: nothing more will come to wait for.
            _finished = true;
            actions.push_back({ws_action_t::end});
        }
        return;
    }
    switch (header.opcode) {
    case CLOSE_CONN:
        handle_close(payload, actions);
        break;
    case OPCODE_PING:
        actions.push_back({ws_action_t::pong, 0, std::move(payload)});
        break;
    case OPCODE_PONG:
        break;
    default:
        handle_data(header, payload, actions);
        break;
    }
}

void ws_frame_reader_t::handle_data(const ws_frame_header_t& header, std::string& payload,
                                    std::vector<ws_action_t>& actions)
{
    if (header.opcode != OPCODE_CONTINUATION) {
        if (header.fin) {
            actions.push_back({ws_action_t::deliver, header.opcode, std::move(payload)});
            return;
        }
        _message = std::move(payload);
        _message_opcode = header.opcode;
        return;
    }
    _message += payload;
    if (!header.fin)
        return;
    actions.push_back({ws_action_t::deliver, _message_opcode, std::move(_message)});
    _message.clear();
    _message_opcode = 0;
}

// The answer carries the peer's code alone (or nothing, as the peer sent none).
void ws_frame_reader_t::handle_close(const std::string& payload, std::vector<ws_action_t>& actions)
{
    _closing = true;
    _finished = true;
    actions.push_back({ws_action_t::echo_close, 0, payload.substr(0, std::min<size_t>(payload.size(), 2))});
}

void ws_frame_reader_t::close(int code, const char* reason, std::vector<ws_action_t>& actions)
{
    if (!_closing)
        refuse(code, reason, actions);
}

void ws_frame_reader_t::refuse(int code, const char* reason, std::vector<ws_action_t>& actions)
{
    _closing = true;
    _message.clear();
    _message_opcode = 0;
    actions.push_back({ws_action_t::refuse, 0, std::string(), code, reason});
}
