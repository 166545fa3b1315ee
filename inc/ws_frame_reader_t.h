#ifndef WS_FRAME_READER_T_H
#define WS_FRAME_READER_T_H

#include "utf8_checker_t.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Frame-header masks and values (RFC 6455 base framing).
enum WSFrameType {
    FIN = 128,
    OPCODE = 15,
    MASKED = 128,
    PAYLOAD_LEN = 127,
    PAYLOAD_LEN_EXT16 = 126,
    PAYLOAD_LEN_EXT64 = 127,
    OPCODE_CONTINUATION = 0,
    OPCODE_TEXT = 1,
    OPCODE_BINARY = 2,
    CLOSE_CONN = 8,
    OPCODE_PING = 9,
    OPCODE_PONG = 10,
};

// Close codes the server sends.
enum ws_close_code_t {
    WS_CLOSE_GOING_AWAY = 1001,  // the server is stopping
    WS_CLOSE_PROTOCOL_ERROR = 1002,
    WS_CLOSE_INVALID_DATA = 1007,  // a text that is not UTF-8
    WS_CLOSE_TOO_BIG = 1009,
};

// One frame header as a client sends it (RFC 6455 base framing).
struct ws_frame_header_t {
    bool fin = false;
    unsigned reserved = 0;  // bits 6 to 4 of byte 0, shifted down; no extension gives them a meaning
    int opcode = 0;
    bool masked = false;
    unsigned char key[4] = {0, 0, 0, 0};
    std::uint64_t length = 0;  // payload bytes
    size_t header_length = 0;  // bytes before the payload: 2 to 14
};

// Reads the frame header at the start of bytes; returns false if more bytes are needed.
bool parse_frame_header(const unsigned char* bytes, size_t size, ws_frame_header_t& header);

// What the reader asks its connection to do, in the order the frames came.
struct ws_action_t {
    enum kind_t {
        deliver,     // a whole text or binary message: opcode and payload
        pong,        // answer a ping with payload
        echo_close,  // answer the peer's close with payload (its code, or nothing), then end
        refuse,      // a rule was broken: send a close frame with code; reason names the rule
        end,         // the close handshake is over: end the connection
    };
    kind_t kind;
    int opcode = 0;
    std::string payload{};
    int code = 0;
    const char* reason = "";
};

// The server's reading side of one WebSocket connection: bytes in, in pieces of any size;
// whole messages and the answers the protocol asks for out. Every rule a frame may break is
// named in one table (ws_frame_reader_t.cpp); a broken rule starts the close handshake, after
// which only the peer's close frame counts. The payload of a refused frame is dropped as it
// arrives, so nothing larger than max_message is ever kept.
class ws_frame_reader_t {
public:
    explicit ws_frame_reader_t(std::uint64_t max_message = 0) : _max_message(max_message) {}

    // Takes the complete frames at the start of bytes and returns how many bytes it took; the
    // rest (the start of a frame) must be offered again with what follows it. With `one_message`
    // it stops after the first whole message, leaving the frames after it.
    size_t take(const char* bytes, size_t size, std::vector<ws_action_t>& actions, bool one_message = false);

    // The server ends the connection on its own (it is stopping, say): asks for a close frame with
    // code, as a broken rule does, unless a close frame went out already.
    void close(int code, const char* reason, std::vector<ws_action_t>& actions);

    void set_max_message(std::uint64_t max_message) { _max_message = max_message; }
    std::uint64_t max_message() const { return _max_message; }
    // A close frame went out (ours or our answer to the peer's).
    bool closing() const { return _closing; }
    // The server sent a close frame of its own accord (refusing a page at its handshake, say).
    void close_sent() { _closing = true; }
    // The close handshake is over: further bytes are ignored.
    bool finished() const { return _finished; }

private:
    bool admit(const ws_frame_header_t& header, std::vector<ws_action_t>& actions);
    void handle(const ws_frame_header_t& header, std::string& payload, std::vector<ws_action_t>& actions);
    void handle_data(const ws_frame_header_t& header, std::string& payload, std::vector<ws_action_t>& actions);
    void handle_close(const std::string& payload, std::vector<ws_action_t>& actions);
    void refuse(int code, const char* reason, std::vector<ws_action_t>& actions);

    std::uint64_t _max_message;
    std::string _message;      // payload of the fragments received so far
    int _message_opcode = 0;   // opcode of the fragmented message being assembled; 0 when none
    utf8_checker_t _utf8;      // the text message being assembled, so far
    std::uint64_t _skip = 0;   // payload bytes of a refused frame still to be dropped
    bool _closing = false;
    bool _finished = false;
};

#endif
