#include "ws_reply.h"

std::string json_escape_text(const char* text, size_t size, bool apostrophes_too)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string escaped;
    escaped.reserve(size);
    size_t i = 0;
    while (i < size) {
        unsigned char c = bytes[i];
        size_t length = json_utf8_sequence_length(bytes + i, size - i);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else if (c < 0x20 || length == 0 || (apostrophes_too && c == '\'')) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            escaped += code;
        } else {
            escaped.append(text + i, length);
            i += length;
            continue;
        }
        ++i;
    }
    return escaped;
}

std::string error_reply(int result, const std::string& message)
{
    return reply_text("{'result': %d ,'error':'%s'}", result, json_escape_text(message).c_str());
}

std::string take_reply(json_value& tree, json_error parsed)
{
    const std::string text = parsed == JSON_OK ? tree.format() : std::string();
    if (text.empty())
        return "{\"result\":-1,\"error\":\"reply could not be built!\"}";
    return text;
}
