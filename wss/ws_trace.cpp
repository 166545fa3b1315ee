#include "ws_trace.h"

#include "json.h"
#include "pub_log_t.h"
#include "public_t.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const char* const secret_names[] = {"password", "pPin", "pOldPin", "pNewPin"};

bool is_secret_name(const std::string& name)
{
    for (const char* secret : secret_names)
        if (name.compare(0, std::strlen(secret), secret) == 0)
            return true;
    return false;
}

// The quotes as set_json reads them (it reads the text cut to its buffer); positions stay those of
// the original text.
std::string as_parsed(const std::string& text)
{
    std::string converted = text;
    if (json_single_quoted(text.substr(0, json_max_text).c_str()))
        json_convert_quotes(converted.data());
    return converted;
}

// Position just past the string that opens at `open`, or the end of the text if it never closes.
size_t string_end(const std::string& text, size_t open)
{
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

size_t skip_blanks(const std::string& text, size_t i)
{
    while (i < text.size() && std::strchr(" \t\r\n", text[i]) != nullptr)
        ++i;
    return i;
}

// Position just past a value that is not a string: up to the next delimiter.
size_t bare_value_end(const std::string& text, size_t start)
{
    size_t i = start;
    while (i < text.size() && std::strchr(",}] \t\r\n", text[i]) == nullptr)
        ++i;
    return i;
}

// Position just past an object or array that opens at `open` (strings inside skipped whole), or
// the end of the text if it never closes.
size_t container_end(const std::string& text, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < text.size();) {
        if (text[i] == '"') {
            i = string_end(text, i);
            continue;
        }
        if (text[i] == '{' || text[i] == '[')
            ++depth;
        else if ((text[i] == '}' || text[i] == ']') && --depth == 0)
            return i + 1;
        ++i;
    }
    return text.size();
}

// Position just past the value that starts at `start`, whatever its kind.
size_t value_end(const std::string& text, size_t start)
{
    if (start >= text.size())
        return start;
    if (text[start] == '"')
        return string_end(text, start);
    if (text[start] == '{' || text[start] == '[')
        return container_end(text, start);
    return bare_value_end(text, start);
}

}  // namespace

std::string mask_secrets(const std::string& request)
{
    std::string text = as_parsed(request);
    std::vector<std::pair<size_t, size_t>> secrets;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        size_t end = string_end(text, i);
        std::string name = text.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
        i = end;
        size_t colon = skip_blanks(text, end);
        if (colon >= text.size() || text[colon] != ':' || !is_secret_name(name))
            continue;
        size_t start = skip_blanks(text, colon + 1);
        const size_t end_of_value = value_end(text, start);
        secrets.emplace_back(start, end_of_value);
        i = end_of_value;
    }

    std::string masked;
    size_t copied = 0;
    for (const auto& [start, end] : secrets) {
        masked.append(request, copied, start - copied);
        masked += secret_mask;
        copied = end;
    }
    masked.append(request, copied, std::string::npos);
    return masked;
}

std::string request_trace(const char* peer, const std::string& request, const ws_reply_t& reply)
{
    std::string line = std::string(peer) + " : " + trace_escape(mask_secrets(request));
    if (line.size() > json_max_text)
        line.resize(json_max_text);
    std::string text = "input : " + line + "\n";
    // A reply may carry page text back (a path in an error) and token text (labels).
    if (reply.trace == reply_trace_t::output)
        text += "output: " + trace_escape(reply.text) + "\n\n";
    else if (reply.trace == reply_trace_t::ret)
        text += "return : " + trace_escape(reply.text) + "\n\n";
    return text;
}

void write_trace(const std::string& text)
{
    std::fflush(stdout);
    fd_write_all(STDOUT_FILENO, text);  // output errors are ignored, as the log ignores them
}

std::string trace_escape(const std::string& text)
{
    return escape_for_log(text);
}
