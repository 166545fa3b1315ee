#ifndef WS_REPLY_H
#define WS_REPLY_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "json.h"

// Content for a JSON string: quotes, backslashes and control characters escaped, so that module
// or page text put into a reply can neither end the string early nor add members, and bytes that
// are not valid UTF-8 written as \u00XX, so that the reply stays valid UTF-8. Text that will
// pass through a single-to-double quote swap also has its apostrophes escaped (as \u0027).
std::string json_escape_text(const char* text, size_t size, bool apostrophes_too = false);
inline std::string json_escape_text(const std::string& text)
{
    return json_escape_text(text.data(), text.size());
}

// One reply and the trace line it is printed with before it is sent.
enum class reply_trace_t {
    none,    // not printed (the reply to a request that is not JSON)
    output,  // "output: %s\n\n"
    ret,     // "return : %s\n\n" (the certificate commands)
};

struct ws_reply_t {
    std::string text;
    reply_trace_t trace = reply_trace_t::output;
};

// The low 32 bits of a PKCS#11 return value as a signed number, as pages have always read "result".
inline int result_number(unsigned long rv)
{
    return static_cast<int>(static_cast<unsigned int>(rv));
}

// {"result":<result>,"error":"<message>"}; the message is escaped here.
std::string error_reply(int result, const std::string& message);

// Writes the tree compactly; a tree that failed to build yields an error reply,
// so that a request never goes unanswered.
std::string take_reply(json_value& tree, json_error parsed);

// The text without white space between tokens when it is strict JSON in valid UTF-8 (at most 64
// levels deep); false for anything else, which the library's parser then judges.
bool json_compact_strict(const char* text, size_t size, std::string& out);

// A reply written as a single-quoted printf format (for example "{'result': %d }") and written
// back compactly. Values given for %s must already be escaped. A reply that is not strict JSON
// goes through the library's parser and writer, as it always has; the rest skip building a tree,
// which was most of the cost of a small reply.
template <typename... Args>
std::string reply_text(const char* format, Args... args)
{
    std::string text(format);
    json_convert_quotes(text.data());
    // Without arguments the text is the format itself, as the library's parser reads it; printf
    // is not handed a format that has nothing to format.
    if constexpr (sizeof...(Args) > 0) {
        char small[512];
        const int size = std::snprintf(small, sizeof small, text.c_str(), args...);
        if (size < 0 || static_cast<size_t>(size) > json_max_text)
            return error_reply(-1, "reply too large!");
        if (static_cast<size_t>(size) < sizeof small) {
            text.assign(small, static_cast<size_t>(size));
        } else {
            std::string formatted(static_cast<size_t>(size), '\0');
            std::snprintf(formatted.data(), formatted.size() + 1, text.c_str(), args...);
            text.swap(formatted);
        }
    } else if (text.size() > json_max_text) {
        return error_reply(-1, "reply too large!");
    }
    std::string compact;
    if (json_compact_strict(text.data(), text.size(), compact))
        return compact;
    json_scoped_value tree;
    json_error parsed = tree.set_text(format, args...);
    return take_reply(tree, parsed);
}

#endif
