#include "ws_reply.h"

#include <cctype>
#include <cstring>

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

namespace {

// One pass over a text that should be JSON: checks it strictly and writes it without the white
// space between tokens. Strings and numbers are copied as written, as the library's writer does.
class compactor_t {
public:
    compactor_t(const char* text, size_t size, std::string& out) : _at(text), _end(text + size), _out(out) {}

    bool document()
    {
        skip_space();
        if (!value(0))
            return false;
        skip_space();
        return _at == _end;
    }

private:
    // Deeper replies are left to the library's parser.
    static constexpr int max_depth = 64;

    char peek() const { return _at < _end ? *_at : '\0'; }
    void take() { _out += *_at++; }
    void skip_space()
    {
        while (_at < _end && (*_at == ' ' || *_at == '\t' || *_at == '\n' || *_at == '\r'))
            ++_at;
    }

    bool value(int depth)
    {
        switch (peek()) {
        case '{':
            return container(depth, '}', true);
        case '[':
            return container(depth, ']', false);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool container(int depth, char close, bool object)
    {
        if (depth == max_depth)
            return false;
        take();
        skip_space();
        if (peek() == close) {
            take();
            return true;
        }
        for (;;) {
            if (object && !label())
                return false;
            if (!value(depth + 1))
                return false;
            skip_space();
            if (peek() == close) {
                take();
                return true;
            }
            if (peek() != ',')
                return false;
            take();
            skip_space();
        }
    }

    bool label()
    {
        if (peek() != '"' || !string())
            return false;
        skip_space();
        if (peek() != ':')
            return false;
        take();
        skip_space();
        return true;
    }

    bool literal(const char* word)
    {
        const size_t length = std::strlen(word);
        if (static_cast<size_t>(_end - _at) < length || std::memcmp(_at, word, length) != 0)
            return false;
        _out.append(_at, length);
        _at += length;
        return true;
    }

    bool string()
    {
        const char* start = _at++;
        while (_at < _end) {
            const auto c = static_cast<unsigned char>(*_at);
            if (c == '"') {
                ++_at;
                _out.append(start, static_cast<size_t>(_at - start));
                return true;
            }
            if (c < 0x20)
                return false;
            size_t length = c == '\\' ? escape_length() : json_utf8_sequence_length(
                                                              reinterpret_cast<const unsigned char*>(_at),
                                                              static_cast<size_t>(_end - _at));
            if (length == 0)
                return false;
            _at += length;
        }
        return false;
    }

    size_t escape_length() const
    {
        if (_end - _at < 2)
            return 0;
        if (std::strchr("\"\\/bfnrt", _at[1]) != nullptr && _at[1] != '\0')
            return 2;
        if (_at[1] != 'u' || _end - _at < 6)
            return 0;
        for (int i = 2; i < 6; ++i) {
            if (std::isxdigit(static_cast<unsigned char>(_at[i])) == 0)
                return 0;
        }
        return 6;
    }

    bool digits()
    {
        const char* start = _at;
        while (_at < _end && *_at >= '0' && *_at <= '9')
            ++_at;
        return _at != start;
    }

    bool number()
    {
        const char* start = _at;
        if (peek() == '-')
            ++_at;
        if (peek() == '0')
            ++_at;
        else if (!digits())
            return false;
        if (peek() == '.') {
            ++_at;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++_at;
            if (peek() == '+' || peek() == '-')
                ++_at;
            if (!digits())
                return false;
        }
        _out.append(start, static_cast<size_t>(_at - start));
        return true;
    }

    const char* _at;
    const char* const _end;
    std::string& _out;
};

}  // namespace

bool json_compact_strict(const char* text, size_t size, std::string& out)
{
    out.clear();
    out.reserve(size);
    return compactor_t(text, size, out).document();
}
