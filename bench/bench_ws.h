// Shared by the load client and the floor server: the loopback address, one WebSocket frame
// built in one buffer, and a parser that takes a whole frame from the front of a byte buffer.
#ifndef BENCH_WS_H
#define BENCH_WS_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

inline sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

constexpr unsigned char text_opcode = 1;

// A final frame of `opcode` around `payload`, masked with `key` when `masked`.
inline std::string make_frame(unsigned char opcode, const std::string& payload, bool masked,
                              const unsigned char key[4] = nullptr)
{
    std::string frame;
    const std::uint64_t length = payload.size();
    frame += static_cast<char>(0x80 | opcode);
    const char mask_bit = masked ? char(0x80) : char(0);
    if (length <= 125) {
        frame += static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        frame += static_cast<char>(mask_bit | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length);
    } else {
        frame += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>(length >> shift);
    }
    if (!masked)
        return frame + payload;
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// Takes the first whole frame off `buffer` into `payload` (unmasked). False while more bytes
// are needed.
inline bool take_frame(std::string& buffer, std::string& payload)
{
    if (buffer.size() < 2)
        return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
    const bool masked = (b[1] & 0x80) != 0;
    std::uint64_t length = b[1] & 0x7F;
    size_t header = 2;
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (buffer.size() < header + extra)
        return false;
    if (extra > 0) {
        length = 0;
        for (size_t i = 0; i < extra; ++i)
            length = (length << 8) | b[2 + i];
    }
    header += extra;
    const size_t key_at = header;
    if (masked)
        header += 4;
    if (buffer.size() < header || buffer.size() - header < length)
        return false;
    payload.assign(buffer, header, static_cast<size_t>(length));
    if (masked) {
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ b[key_at + i % 4]);
    }
    buffer.erase(0, header + static_cast<size_t>(length));
    return true;
}

}  // namespace bench

#endif
