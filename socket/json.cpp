// JSON value tree: the text buffer, node operations, the compact writer and the text utilities.

#include "json_internal.h"
#include "utf8_checker_t.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

char* copy_text(const char* text)
{
    size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

json_t* new_node_with_text(json_value_type type, const char* text)
{
    json_t* node = json_new_value(type);
    if (node == nullptr)
        return nullptr;
    node->text = copy_text(text);
    if (node->text == nullptr) {
        json_free_value(&node);
        return nullptr;
    }
    return node;
}

bool append(rcstring* out, char c)
{
    return rcs_append_char(out, c) == RS_OK;
}

bool append(rcstring* out, const char* text)
{
    size_t length = std::strlen(text);
    return rcs_reserve(out, length) == RS_OK && rcs_catcs(out, text, length) == RS_OK;
}

// Valid UTF-8 is copied; any other byte is written as \u00XX, so that a written text is always
// valid UTF-8 (a browser closes a WebSocket that receives anything else) whatever the tree holds.
bool append_utf8_safe(rcstring* out, const char* text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t size = std::strlen(text);
    size_t i = 0;
    while (i < size) {
        size_t length = json_utf8_sequence_length(bytes + i, size - i);
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", bytes[i]);
            if (!append(out, escaped))
                return false;
            ++i;
            continue;
        }
        if (rcs_reserve(out, length) != RS_OK || rcs_catcs(out, text + i, length) != RS_OK)
            return false;
        i += length;
    }
    return true;
}

bool append_tabs(rcstring* out, int count)
{
    for (int i = 0; i < count; ++i)
        if (!append(out, '\t'))
            return false;
    return true;
}

bool is_known_type(json_value_type type)
{
    return type >= JSON_STRING && type <= JSON_NULL;
}

}  // namespace

// ---------------------------------------------------------------------------
// rcstring

rcstring* rcs_create(size_t length)
{
    if (length == SIZE_MAX)
        return nullptr;
    auto* rcs = static_cast<rcstring*>(std::malloc(sizeof(rcstring)));
    if (rcs == nullptr)
        return nullptr;
    rcs->text = static_cast<char*>(std::calloc(length + 1, 1));
    if (rcs->text == nullptr) {
        std::free(rcs);
        return nullptr;
    }
    rcs->max = length;
    rcs->length = 0;
    return rcs;
}

void rcs_free(rcstring** rcs)
{
    PUB_REQUIRE(rcs != NULL);
    if (*rcs == nullptr)
        return;
    std::free((*rcs)->text);
    std::free(*rcs);
    *rcs = nullptr;
}

rstring_code rcs_resize(rcstring* rcs, size_t length)
{
    PUB_REQUIRE(rcs != NULL);
    if (length == SIZE_MAX)
        return RS_MEMORY;
    char* text = static_cast<char*>(std::realloc(rcs->text, length + 1));
    if (text == nullptr)
        return RS_MEMORY;
    text[length] = '\0';
    rcs->text = text;
    rcs->max = length;
    if (rcs->length > length)
        rcs->length = length;
    return RS_OK;
}

rstring_code rcs_catcs(rcstring* pre, const char* pos, size_t length)
{
    PUB_REQUIRE(pre != NULL);
    PUB_REQUIRE(pos != NULL);
    // Never read past the end of `pos`, whatever length the caller gives.
    length = strnlen(pos, length);
    if (pre->max < pre->length + length) {
        if (length > SIZE_MAX - 6 - pre->length)
            return RS_MEMORY;
        if (rcs_resize(pre, pre->length + length + 5) != RS_OK)
            return RS_MEMORY;
    }
    std::memcpy(pre->text + pre->length, pos, length);
    pre->length += length;
    pre->text[pre->length] = '\0';
    return RS_OK;
}

rstring_code rcs_catc(rcstring* pre, char c)
{
    PUB_REQUIRE(pre != NULL);
    if (pre->max <= pre->length) {
        if (pre->max > SIZE_MAX - 4)
            return RS_MEMORY;
        if (rcs_resize(pre, pre->max + 3) != RS_OK)
            return RS_MEMORY;
    }
    pre->text[pre->length++] = c;
    pre->text[pre->length] = '\0';
    return RS_OK;
}

char* rcs_unwrap(rcstring* rcs)
{
    PUB_REQUIRE(rcs != NULL);
    char* text = rcs->text;
    size_t length = rcs->length;
    std::free(rcs);
    if (text == nullptr)
        return nullptr;
    char* shrunk = static_cast<char*>(std::realloc(text, length + 1));
    if (shrunk == nullptr)
        std::free(text);
    return shrunk;
}

size_t rcs_length(rcstring* rcs)
{
    PUB_REQUIRE(rcs != NULL);
    return rcs->length;
}

rstring_code rcs_reserve(rcstring* rcs, size_t extra)
{
    if (rcs->max - rcs->length >= extra)
        return RS_OK;
    if (extra > SIZE_MAX / 2 - rcs->length)
        return RS_MEMORY;
    size_t wanted = rcs->length + extra;
    size_t doubled = rcs->max <= SIZE_MAX / 4 ? rcs->max * 2 : wanted;
    return rcs_resize(rcs, wanted > doubled ? wanted : doubled);
}

rstring_code rcs_append_char(rcstring* rcs, char c)
{
    if (rcs_reserve(rcs, 1) != RS_OK)
        return RS_MEMORY;
    return rcs_catc(rcs, c);
}

// ---------------------------------------------------------------------------
// Nodes

// Nodes live in plain C heap blocks, like their texts, so that every allocation
// of the library goes through the C allocator.
json_t* json_new_value(json_value_type type)
{
    void* block = std::malloc(sizeof(json_value));
    if (block == nullptr)
        return nullptr;
    json_t* node = new (block) json_value();
    node->type = type;
    return node;
}

json_t* json_new_string(const char* text)
{
    PUB_REQUIRE(text != NULL);
    return new_node_with_text(JSON_STRING, text);
}

json_t* json_new_number(const char* text)
{
    PUB_REQUIRE(text != NULL);
    return new_node_with_text(JSON_NUMBER, text);
}

json_t* json_new_object(void) { return json_new_value(JSON_OBJECT); }
json_t* json_new_array(void) { return json_new_value(JSON_ARRAY); }
json_t* json_new_null(void) { return json_new_value(JSON_NULL); }
json_t* json_new_true(void) { return json_new_value(JSON_TRUE); }
json_t* json_new_false(void) { return json_new_value(JSON_FALSE); }

json_error json_insert_child(json_t* parent, json_t* child)
{
    PUB_REQUIRE(parent != NULL);
    PUB_REQUIRE(child != NULL);
    PUB_REQUIRE(parent != child);

    switch (parent->type) {
    case JSON_OBJECT:
        if (child->type != JSON_STRING)
            return JSON_BAD_TREE_STRUCTURE;
        break;
    case JSON_ARRAY:
    case JSON_STRING:
        if (!is_known_type(child->type))
            return JSON_BAD_TREE_STRUCTURE;
        if (child->type != JSON_OBJECT && child->type != JSON_ARRAY && child->child != nullptr)
            return JSON_BAD_TREE_STRUCTURE;
        break;
    default:
        return JSON_BAD_TREE_STRUCTURE;
    }

    child->parent = parent;
    if (parent->child != nullptr) {
        child->previous = parent->child_end;
        parent->child_end->next = child;
        parent->child_end = child;
    } else {
        parent->child = child;
        parent->child_end = child;
    }
    return JSON_OK;
}

json_error json_insert_pair_into_object(json_t* parent, const char* text_label, json_t* value)
{
    PUB_REQUIRE(parent != NULL);
    PUB_REQUIRE(text_label != NULL);
    PUB_REQUIRE(value != NULL);
    PUB_REQUIRE(parent != value);
    PUB_REQUIRE(parent->type == JSON_OBJECT);

    json_t* label = json_new_string(text_label);
    if (label == nullptr)
        return JSON_MEMORY;
    json_error result = json_insert_child(label, value);
    if (result != JSON_OK) {
        // A refused value was not linked: the label goes alone, the value stays the caller's.
        json_free_value(&label);
        return result;
    }
    return json_insert_child(parent, label);
}

void json_unlink(json_t* node)
{
    json_t* previous = node->previous;
    json_t* next = node->next;
    if (previous != nullptr)
        previous->next = next;
    if (next != nullptr)
        next->previous = previous;

    json_t* parent = node->parent;
    if (parent != nullptr) {
        if (parent->child == node) {
            parent->child = next;
            if (next == nullptr)
                parent->child_end = nullptr;
        } else if (parent->child_end == node) {
            parent->child_end = previous;
        }
    }
    node->previous = node->next = node->parent = nullptr;
}

void json_free_value(json_t** value)
{
    PUB_REQUIRE(value != NULL);
    PUB_REQUIRE(*value != NULL);

    json_t* top = *value;
    json_unlink(top);

    // Post-order from the last child back to the first, walking the links
    // instead of the call stack so that any depth can be released.
    json_t* node = top;
    for (;;) {
        while (node->child_end != nullptr)
            node = node->child_end;
        json_t* parent = node->parent;
        json_t* previous = node->previous;
        bool done = node == top;
        std::free(node->text);
        std::free(node);
        if (done)
            break;
        parent->child_end = previous;
        if (previous != nullptr)
            previous->next = nullptr;
        else
            parent->child = nullptr;
        node = parent;
    }
    *value = nullptr;
}

// ---------------------------------------------------------------------------
// Compact writer

namespace {

// Goes on to the first child, or to leaving the node when it has none.
void descend(json_t*& node, bool& entering)
{
    if (node->child != nullptr)
        node = node->child;
    else
        entering = false;
}

// One step of the writer's walk. Returns JSON_OK to go on.
json_error enter_node(rcstring* out, json_t* root, json_t*& node, bool& entering)
{
    if (node->previous != nullptr && node != root && !append(out, ','))
        return JSON_MEMORY;

    switch (node->type) {
    case JSON_STRING: {
        const char* text = node->text != nullptr ? node->text : "";
        if (!append(out, '"') || !append_utf8_safe(out, text) || !append(out, '"'))
            return JSON_MEMORY;
        bool is_label = node->parent == nullptr || node->parent->type == JSON_OBJECT;
        if (is_label) {
            if (node->child == nullptr)
                return JSON_BAD_TREE_STRUCTURE;
            if (!append(out, ':'))
                return JSON_MEMORY;
        }
        descend(node, entering);
        return JSON_OK;
    }
    case JSON_NUMBER:
        if (!append(out, node->text != nullptr ? node->text : ""))
            return JSON_MEMORY;
        entering = false;
        return JSON_OK;
    case JSON_OBJECT:
    case JSON_ARRAY:
        if (!append(out, node->type == JSON_OBJECT ? '{' : '['))
            return JSON_MEMORY;
        descend(node, entering);
        return JSON_OK;
    case JSON_TRUE:
    case JSON_FALSE:
    case JSON_NULL: {
        const char* literal = node->type == JSON_TRUE ? "true" : node->type == JSON_FALSE ? "false" : "null";
        if (!append(out, literal))
            return JSON_MEMORY;
        entering = false;
        return JSON_OK;
    }
    }
    return JSON_UNKNOWN_PROBLEM;
}

json_error leave_node(rcstring* out, json_t* node)
{
    if (!is_known_type(node->type))
        return JSON_UNKNOWN_PROBLEM;
    if (node->type == JSON_OBJECT && !append(out, '}'))
        return JSON_MEMORY;
    if (node->type == JSON_ARRAY && !append(out, ']'))
        return JSON_MEMORY;
    return JSON_OK;
}

}  // namespace

json_error json_tree_to_string(json_t* root, char** text)
{
    PUB_REQUIRE(root != NULL);
    PUB_REQUIRE(text != NULL);

    rcs_ptr out(rcs_create(5));
    if (!out)
        return JSON_MEMORY;

    json_t* node = root;
    bool entering = true;
    for (;;) {
        if (entering) {
            json_error result = enter_node(out.get(), root, node, entering);
            if (result != JSON_OK)
                return result;
            continue;
        }
        json_error result = leave_node(out.get(), node);
        if (result != JSON_OK)
            return result;
        if (node->parent == nullptr || node == root)
            break;
        if (node->next != nullptr) {
            node = node->next;
            entering = true;
        } else {
            node = node->parent;
        }
    }

    char* written = rcs_unwrap(out.release());
    if (written == nullptr)
        return JSON_MEMORY;
    *text = written;
    return JSON_OK;
}

// ---------------------------------------------------------------------------
// Text utilities

void json_strip_white_spaces(char* text)
{
    PUB_REQUIRE(text != NULL);
    char* out = text;
    bool in_literal = false;
    for (const char* in = text; *in != '\0'; ++in) {
        char c = *in;
        if (!in_literal) {
            if (json_is_white_space(c))
                continue;
            in_literal = c == '"';
            *out++ = c;
            continue;
        }
        *out++ = c;
        if (c == '\\' && in[1] != '\0') {
            // An escaped character, an escaped backslash included, never closes the literal.
            *out++ = *++in;
            continue;
        }
        if (c == '"')
            in_literal = false;
    }
    *out = '\0';
}

char* json_format_string(char* text)
{
    PUB_REQUIRE(text != NULL);
    rcs_ptr out(rcs_create(std::strlen(text)));
    if (!out)
        return nullptr;

    int depth = 0;
    for (const char* in = text; *in != '\0'; ++in) {
        bool ok = true;
        switch (*in) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        case '{':
            ++depth;
            ok = append(out.get(), '{') && append_tabs(out.get(), depth);
            break;
        case '}':
            if (depth > 0)
                --depth;
            ok = append(out.get(), '\n') && append_tabs(out.get(), depth) && append(out.get(), '}');
            break;
        case ',':
            ok = append(out.get(), ",\n") && append_tabs(out.get(), depth);
            break;
        case ':':
            ok = append(out.get(), ": ");
            break;
        case '"':
            ok = append(out.get(), '"');
            while (ok && in[1] != '\0') {
                char c = *++in;
                ok = append(out.get(), c);
                if (c == '\\' && in[1] != '\0')
                    ok = ok && append(out.get(), *++in);
                else if (c == '"')
                    break;
            }
            break;
        default:
            ok = append(out.get(), *in);
            break;
        }
        if (!ok)
            return nullptr;
    }
    return rcs_unwrap(out.release());
}

char* json_escape(char* text)
{
    PUB_REQUIRE(text != NULL);
    rcs_ptr out(rcs_create(std::strlen(text)));
    if (!out)
        return nullptr;

    for (const unsigned char* in = reinterpret_cast<const unsigned char*>(text); *in != 0; ++in) {
        bool ok;
        switch (*in) {
        case '\\': ok = append(out.get(), "\\\\"); break;
        case '"': ok = append(out.get(), "\\\""); break;
        case '/': ok = append(out.get(), "\\/"); break;
        case '\b': ok = append(out.get(), "\\b"); break;
        case '\f': ok = append(out.get(), "\\f"); break;
        case '\n': ok = append(out.get(), "\\n"); break;
        case '\r': ok = append(out.get(), "\\r"); break;
        case '\t': ok = append(out.get(), "\\t"); break;
        default:
            if (*in < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%4.4x", *in);
                ok = append(out.get(), escaped);
            } else {
                ok = append(out.get(), static_cast<char>(*in));
            }
            break;
        }
        if (!ok)
            return nullptr;
    }
    return rcs_unwrap(out.release());
}

// The byte rules live in utf8_checker_t alone: a sequence is as long as the bytes the checker
// takes before it calls the text complete, and it refuses by the fourth.
size_t json_utf8_sequence_length(const unsigned char* text, size_t size)
{
    if (size > 0 && text[0] < 0x80)
        return 1;  // most of every text: spared the call into the checker
    utf8_checker_t checker;
    for (size_t i = 0; i < size; ++i) {
        if (!checker.feed(reinterpret_cast<const char*>(text + i), 1))
            return 0;
        if (checker.complete())
            return i + 1;
    }
    return 0;
}

namespace {

// The four hex digits at `text` as a number, or -1 when they are not four hex digits.
long hex4(const char* text)
{
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text[i];
        if (!json_is_hex_digit(c))
            return -1;
        value = value * 16 + (json_is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

void append_utf8(std::string& bytes, unsigned long code)
{
    if (code < 0x80) {
        bytes += static_cast<char>(code);
    } else if (code < 0x800) {
        bytes += static_cast<char>(0xC0 | (code >> 6));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        bytes += static_cast<char>(0xE0 | (code >> 12));
        bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (code >> 18));
        bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_high_surrogate(long code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(long code) { return code >= 0xDC00 && code <= 0xDFFF; }

// A \u escape whose four digits start at `digits`: appended as UTF-8, a surrogate pair as the one
// character it stands for. `used` receives the characters taken after the "u".
json_string_fault decode_unicode(const char* digits, std::string& bytes, size_t& used)
{
    long code = hex4(digits);
    if (code < 0)
        return json_string_fault::bad_escape;
    used = 4;
    if (is_low_surrogate(code))
        return json_string_fault::lone_surrogate;
    if (is_high_surrogate(code)) {
        long low = digits[4] == '\\' && digits[5] == 'u' ? hex4(digits + 6) : -1;
        if (!is_low_surrogate(low))
            return json_string_fault::lone_surrogate;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        used = 10;
    }
    append_utf8(bytes, static_cast<unsigned long>(code));
    return json_string_fault::none;
}

// The escape whose letter is at `letter`; `used` receives the characters taken, the letter included.
json_string_fault decode_escape(const char* letter, std::string& bytes, size_t& used)
{
    static const char letters[] = "\"\\/bfnrt";
    static const char meanings[] = "\"\\/\b\f\n\r\t";
    used = 1;
    if (*letter == 'u') {
        size_t digits = 0;
        json_string_fault fault = decode_unicode(letter + 1, bytes, digits);
        used += digits;
        return fault;
    }
    const char* known = *letter != '\0' ? std::strchr(letters, *letter) : nullptr;
    if (known == nullptr)
        return json_string_fault::bad_escape;
    bytes += meanings[known - letters];
    return json_string_fault::none;
}

}  // namespace

json_string_fault json_decode_string(const char* text, std::string& bytes)
{
    PUB_REQUIRE(text != NULL);
    bytes.clear();
    while (*text != '\0') {
        const char* backslash = std::strchr(text, '\\');
        if (backslash == nullptr) {
            bytes += text;
            break;
        }
        bytes.append(text, backslash);
        size_t used = 0;
        json_string_fault fault = decode_escape(backslash + 1, bytes, used);
        if (fault != json_string_fault::none)
            return fault;
        text = backslash + 1 + used;
    }
    return json_string_fault::none;
}
