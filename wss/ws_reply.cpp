#include "ws_reply.h"

std::string json_escape_text(const char* text, size_t size, bool apostrophes_too)
{
    std::string escaped;
    escaped.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else if (c < 0x20 || (apostrophes_too && c == '\'')) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            escaped += code;
        } else {
            escaped += static_cast<char>(c);
        }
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
