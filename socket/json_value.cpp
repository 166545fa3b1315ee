// json_value members: parse into a node, search its members, read values with defaults, write it.

#include "json_internal.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The one text every reader hands out when there is nothing to read; never written.
char empty_text[] = "";

struct free_deleter {
    void operator()(char* text) const { std::free(text); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

// The leading decimal integer of a text, as its low 32 bits; 0 without digits.
int leading_int(const char* text)
{
    if (text == nullptr)
        return 0;
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(value));
}

// The text as the parser reads it: cut after json_max_text characters.
void fill_buffer(char (&buffer)[json_text_buffer_size], const char* text)
{
    size_t length = strnlen(text, json_max_text);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

}  // namespace

// Replies are written with single quotes; a quote at the very start or after a
// backslash is left alone.
void json_convert_quotes(char* text)
{
    for (size_t i = 1; text[0] != '\0' && text[i] != '\0'; ++i)
        if (text[i] == '\'' && text[i - 1] != '\\')
            text[i] = '"';
}

bool json_single_quoted(const char* text)
{
    bool in_string = false;
    for (; *text != '\0'; ++text) {
        if (in_string && *text == '\\' && text[1] != '\0')
            ++text;
        else if (*text == '"')
            in_string = !in_string;
        else if (!in_string && *text == '\'')
            return true;
    }
    return false;
}

json_value::json_value()
    : type(JSON_NULL), text(nullptr), next(nullptr), previous(nullptr), parent(nullptr), child(nullptr),
      child_end(nullptr)
{
}

json_value::json_value(const char* text) : json_value()
{
    set_text(text);
}

json_value& json_value::copy(json_value* other)
{
    PUB_REQUIRE(other != NULL);
    type = other->type;
    *this = *other;
    return *this;
}

json_value& json_value::operator=(const json_value& other)
{
    text = other.text;
    next = other.next;
    previous = other.previous;
    parent = other.parent;
    child = other.child;
    child_end = other.child_end;
    return *this;
}

json_error json_value::set_text(const char* text)
{
    PUB_REQUIRE(text != NULL);
    char buffer[json_text_buffer_size];
    fill_buffer(buffer, text);
    json_convert_quotes(buffer);
    return parse_into_this(buffer);
}

json_error json_value::set_json(const char* text)
{
    PUB_REQUIRE(text != NULL);
    char buffer[json_text_buffer_size];
    fill_buffer(buffer, text);
    if (json_single_quoted(buffer))
        json_convert_quotes(buffer);
    return parse_into_this(buffer);
}

json_error json_value::set_text_format(const char* format, ...)
{
    PUB_REQUIRE(format != NULL);
    size_t size = std::strlen(format) + 1;
    heap_text converted(static_cast<char*>(std::malloc(size)));
    if (!converted)
        return JSON_MEMORY;
    std::memcpy(converted.get(), format, size);
    json_convert_quotes(converted.get());

    char buffer[json_text_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(buffer, sizeof buffer, converted.get(), arguments);
    va_end(arguments);
    if (written < 0)
        buffer[0] = '\0';
    return parse_into_this(buffer);
}

json_error json_value::parse_into_this(char* buffer)
{
    json_parsing_info info;
    json_jpi_init(&info);
    json_error result = json_parse_fragment(&info, buffer);
    if (result == JSON_WAITING_FOR_EOF)
        result = JSON_OK;

    json_t* root = json_take_cursor_subtree(&info);
    if (root == nullptr)
        return result;

    // This node becomes the root: it takes the root's text and children, and the
    // emptied root node goes.
    copy(root);
    for (json_t* member = child; member != nullptr; member = member->next)
        member->parent = this;
    root->text = nullptr;
    root->child = root->child_end = nullptr;
    json_free_value(&root);
    return result;
}

std::string json_value::format()
{
    char* written = nullptr;
    if (json_tree_to_string(this, &written) != JSON_OK || written == nullptr)
        return "";
    heap_text owned(written);
    return owned.get();
}

void json_value::free_all()
{
    for (json_t* member = child_end; member != nullptr;) {
        json_t* before = member->previous;
        // Detached first: the member's parent link may name a shallow copy of this node.
        member->parent = member->previous = member->next = nullptr;
        json_free_value(&member);
        member = before;
    }
    std::free(text);
    text = nullptr;
    next = previous = parent = child = child_end = nullptr;
}

json_value* json_value::find_first_label(const char* key)
{
    PUB_REQUIRE(key != NULL);
    if (type != JSON_OBJECT)
        return nullptr;
    return json_find_first_label(this, key);
}

json_value* json_value::find_first_val(const char* key)
{
    json_value* label = find_first_label(key);
    return label != nullptr ? label->child : nullptr;
}

char* json_value::get_text()
{
    return text != nullptr ? text : empty_text;
}

int json_value::get_int()
{
    return leading_int(text);
}

char* json_value::get_val_str()
{
    if (child == nullptr || child->type != JSON_STRING)
        return empty_text;
    return child->get_text();
}

int json_value::get_val_int()
{
    if (child == nullptr || (child->type != JSON_NUMBER && child->type != JSON_STRING))
        return 0;
    return child->get_int();
}

bool json_value::value_is_null()
{
    return child == nullptr || child->type == JSON_NULL;
}

char* json_value::find_val_str(const char* key)
{
    json_value* label = find_first_label(key);
    return label != nullptr ? label->get_val_str() : empty_text;
}

void* json_value::find_val_void(const char* key)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(find_val_int(key)));
}

int json_value::find_val_int(const char* key)
{
    json_value* label = find_first_label(key);
    return label != nullptr ? label->get_val_int() : 0;
}
