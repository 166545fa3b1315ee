// JSON lexer and document parser: text in one or several pieces becomes a node tree.

#include "json_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// Lexer states
enum : unsigned int {
    LS_BETWEEN = 0,
    LS_STRING = 1,
    LS_ESCAPE = 2,
    LS_HEX_FIRST = 3,
    LS_HEX_LAST = 6,
    LS_TRUE_R = 7,
    LS_TRUE_E = 9,
    LS_FALSE_A = 10,
    LS_FALSE_E = 13,
    LS_NULL_U = 14,
    LS_NULL_L2 = 16,
    LS_MINUS = 17,
    LS_ZERO = 18,
    LS_INTEGER = 19,
    LS_POINT = 20,
    LS_FRACTION = 21,
    LS_EXPONENT = 22,
    LS_EXPONENT_SIGN = 23,
    LS_EXPONENT_DIGITS = 24,
};

// Parser states
enum : unsigned int {
    PS_START = 0,
    PS_OPEN_OBJECT = 1,
    PS_OBJECT_OPENED = 2,
    PS_AFTER_MEMBER = 3,
    PS_AFTER_MEMBER_COMMA = 4,
    PS_AFTER_LABEL = 5,
    PS_MEMBER_VALUE = 6,
    PS_OPEN_ARRAY = 7,
    PS_ELEMENT = 8,
    PS_AFTER_ELEMENT = 9,
    PS_COMPLETE = 99,
};

bool ends_number(char c)
{
    return c == ',' || c == ']' || c == '}';
}

bool start_token(rcstring** text)
{
    rcs_free(text);
    *text = rcs_create(5);
    return *text != nullptr;
}

bool append_token(rcstring** text, char c)
{
    if (*text == nullptr && !start_token(text))
        return false;
    return rcs_append_char(*text, c) == RS_OK;
}

// Punctuation and the first characters of tokens, between tokens.
// Returns LEX_MORE to go on reading.
LEX_VALUE lex_between(char** p, unsigned int* state, rcstring** text)
{
    char c = **p;
    if (json_is_white_space(c)) {
        ++*p;
        return LEX_MORE;
    }
    switch (c) {
    case '{': ++*p; return LEX_BEGIN_OBJECT;
    case '}': ++*p; return LEX_END_OBJECT;
    case '[': ++*p; return LEX_BEGIN_ARRAY;
    case ']': ++*p; return LEX_END_ARRAY;
    case ':': ++*p; return LEX_NAME_SEPARATOR;
    case ',': ++*p; return LEX_VALUE_SEPARATOR;
    case '"':
        if (!start_token(text))
            return LEX_MEMORY;
        ++*p;
        *state = LS_STRING;
        return LEX_MORE;
    case 't': ++*p; *state = LS_TRUE_R; return LEX_MORE;
    case 'f': ++*p; *state = LS_FALSE_A; return LEX_MORE;
    case 'n': ++*p; *state = LS_NULL_U; return LEX_MORE;
    default: break;
    }
    if (c == '-' || json_is_digit(c)) {
        if (!start_token(text) || !append_token(text, c))
            return LEX_MEMORY;
        ++*p;
        *state = c == '-' ? LS_MINUS : c == '0' ? LS_ZERO : LS_INTEGER;
        return LEX_MORE;
    }
    ++*p;
    return LEX_INVALID_CHARACTER;
}

LEX_VALUE lex_string(char** p, unsigned int* state, rcstring** text)
{
    char c = **p;
    switch (*state) {
    case LS_STRING:
        if (c == '"') {
            ++*p;
            *state = LS_BETWEEN;
            return LEX_STRING;
        }
        if (c == '\\')
            *state = LS_ESCAPE;
        break;
    case LS_ESCAPE:
        if (c == 'u')
            *state = LS_HEX_FIRST;
        else if (std::strchr("\"\\/bfnrt", c) != nullptr)
            *state = LS_STRING;
        else
            return LEX_INVALID_CHARACTER;
        break;
    default:  // the four hex digits of \u
        if (!json_is_hex_digit(c))
            return LEX_INVALID_CHARACTER;
        *state = *state == LS_HEX_LAST ? LS_STRING : *state + 1;
        break;
    }
    if (!append_token(text, c))
        return LEX_MEMORY;
    ++*p;
    return LEX_MORE;
}

LEX_VALUE lex_literal(char** p, unsigned int* state)
{
    // Letters after the first one, indexed by state.
    static const char expected[] = "rue" "alse" "ull";
    static const LEX_VALUE token[] = {LEX_TRUE, LEX_FALSE, LEX_NULL};

    char c = **p;
    ++*p;
    if (c != expected[*state - LS_TRUE_R])
        return LEX_INVALID_CHARACTER;
    if (*state == LS_TRUE_E || *state == LS_FALSE_E || *state == LS_NULL_L2) {
        LEX_VALUE result = token[*state == LS_TRUE_E ? 0 : *state == LS_FALSE_E ? 1 : 2];
        *state = LS_BETWEEN;
        return result;
    }
    ++*state;
    return LEX_MORE;
}

// The next state of a number on a character that continues it, or LS_BETWEEN if it does not.
unsigned int number_next_state(unsigned int state, char c)
{
    switch (state) {
    case LS_MINUS:
        return c == '0' ? LS_ZERO : json_is_digit(c) ? LS_INTEGER : LS_BETWEEN;
    case LS_ZERO:
        return c == '.' ? LS_POINT : (c == 'e' || c == 'E') ? LS_EXPONENT : LS_BETWEEN;
    case LS_INTEGER:
        return json_is_digit(c) ? LS_INTEGER : c == '.' ? LS_POINT : (c == 'e' || c == 'E') ? LS_EXPONENT : LS_BETWEEN;
    case LS_POINT:
        return json_is_digit(c) ? LS_FRACTION : LS_BETWEEN;
    case LS_FRACTION:
        return json_is_digit(c) ? LS_FRACTION : (c == 'e' || c == 'E') ? LS_EXPONENT : LS_BETWEEN;
    case LS_EXPONENT:
        return (c == '+' || c == '-') ? LS_EXPONENT_SIGN : json_is_digit(c) ? LS_EXPONENT_DIGITS : LS_BETWEEN;
    default:  // after the exponent sign, and exponent digits
        return json_is_digit(c) ? LS_EXPONENT_DIGITS : LS_BETWEEN;
    }
}

bool number_may_end(unsigned int state)
{
    return state == LS_ZERO || state == LS_INTEGER || state == LS_FRACTION || state == LS_EXPONENT_DIGITS;
}

LEX_VALUE lex_number(char** p, unsigned int* state, rcstring** text)
{
    char c = **p;
    unsigned int next = number_next_state(*state, c);
    if (next != LS_BETWEEN) {
        if (!append_token(text, c))
            return LEX_MEMORY;
        ++*p;
        *state = next;
        return LEX_MORE;
    }
    if (!number_may_end(*state))
        return LEX_INVALID_CHARACTER;
    if (json_is_white_space(c)) {
        ++*p;
    } else if (!ends_number(c)) {
        return LEX_INVALID_CHARACTER;
    }
    *state = LS_BETWEEN;
    return LEX_NUMBER;
}

}  // namespace

LEX_VALUE lexer(char* buffer, char** p, unsigned int* state, rcstring** text)
{
    PUB_REQUIRE(buffer != NULL);
    PUB_REQUIRE(p != NULL);
    PUB_REQUIRE(state != NULL);
    PUB_REQUIRE(text != NULL);

    if (*p == nullptr)
        *p = buffer;
    for (;;) {
        if (**p == '\0') {
            // Partial tokens stay in *state and *text for the next piece.
            *p = nullptr;
            return LEX_MORE;
        }
        LEX_VALUE result;
        if (*state == LS_BETWEEN) {
            result = lex_between(p, state, text);
        } else if (*state >= LS_STRING && *state <= LS_HEX_LAST) {
            result = lex_string(p, state, text);
        } else if (*state >= LS_TRUE_R && *state <= LS_NULL_L2) {
            result = lex_literal(p, state);
        } else if (*state >= LS_MINUS && *state <= LS_EXPONENT_DIGITS) {
            result = lex_number(p, state, text);
        } else {
            std::printf("*state missing: %d\n", static_cast<int>(*state));
            return LEX_INVALID_CHARACTER;
        }
        if (result != LEX_MORE)
            return result;
    }
}

void json_jpi_init(json_parsing_info* jpi)
{
    PUB_REQUIRE(jpi != NULL);
    jpi->state = PS_START;
    jpi->lex_state = 0;
    jpi->lex_text = nullptr;
    jpi->p = nullptr;
    jpi->string_length_limit_reached = 0;
    jpi->cursor = nullptr;
}

namespace {

json_error defaulted(const json_parsing_info* info)
{
    std::printf("state %d: defaulted\n", static_cast<int>(info->state));
    return JSON_MALFORMED_DOCUMENT;
}

json_error open_container(json_parsing_info* info, json_value_type type, unsigned int next_state)
{
    json_t* node = json_new_value(type);
    if (node == nullptr)
        return JSON_MEMORY;
    if (info->cursor != nullptr && json_insert_child(info->cursor, node) != JSON_OK) {
        json_free_value(&node);
        return JSON_UNKNOWN_PROBLEM;
    }
    info->cursor = node;
    info->state = next_state;
    return JSON_OK;
}

json_error close_container(json_parsing_info* info)
{
    json_t* closed = info->cursor;
    PUB_REQUIRE(closed != NULL);
    json_t* parent = closed->parent;
    if (parent == nullptr) {
        info->state = PS_COMPLETE;
        return JSON_OK;
    }
    if (parent->type == JSON_STRING) {
        PUB_REQUIRE(parent->parent != NULL);
        info->cursor = parent->parent;
        info->state = PS_AFTER_MEMBER;
        return JSON_OK;
    }
    if (parent->type == JSON_ARRAY) {
        info->cursor = parent;
        info->state = PS_AFTER_ELEMENT;
        return JSON_OK;
    }
    return JSON_BAD_TREE_STRUCTURE;
}

// A value that opens a container, which the next step creates.
bool opens_container(json_parsing_info* info, LEX_VALUE token)
{
    if (token == LEX_BEGIN_OBJECT)
        info->state = PS_OPEN_OBJECT;
    else if (token == LEX_BEGIN_ARRAY)
        info->state = PS_OPEN_ARRAY;
    else
        return false;
    return true;
}

bool is_scalar_token(LEX_VALUE token)
{
    return token == LEX_STRING || token == LEX_NUMBER || token == LEX_TRUE || token == LEX_FALSE ||
           token == LEX_NULL;
}

json_value_type scalar_type(LEX_VALUE token)
{
    switch (token) {
    case LEX_STRING: return JSON_STRING;
    case LEX_NUMBER: return JSON_NUMBER;
    case LEX_TRUE: return JSON_TRUE;
    case LEX_FALSE: return JSON_FALSE;
    default: return JSON_NULL;
    }
}

// Creates the node of a string, number or literal token (taking over the token
// text) and inserts it under the cursor.
json_error insert_scalar(json_parsing_info* info, LEX_VALUE token, json_t** inserted)
{
    json_t* node = json_new_value(scalar_type(token));
    if (node == nullptr)
        return JSON_MEMORY;
    if (token == LEX_STRING || token == LEX_NUMBER) {
        PUB_REQUIRE(info->lex_text != NULL);
        node->text = rcs_unwrap(info->lex_text);
        info->lex_text = nullptr;
        if (node->text == nullptr) {
            json_free_value(&node);
            return JSON_MEMORY;
        }
    }
    if (json_insert_child(info->cursor, node) != JSON_OK) {
        json_free_value(&node);
        return JSON_UNKNOWN_PROBLEM;
    }
    *inserted = node;
    return JSON_OK;
}

json_error on_label_awaited(json_parsing_info* info, LEX_VALUE token)
{
    PUB_REQUIRE(info->cursor != NULL && info->cursor->type == JSON_OBJECT);
    if (token == LEX_END_OBJECT && info->state == PS_OBJECT_OPENED)
        return close_container(info);
    if (token != LEX_STRING)
        return defaulted(info);
    json_t* label = nullptr;
    json_error result = insert_scalar(info, token, &label);
    if (result != JSON_OK)
        return result;
    info->cursor = label;
    info->state = PS_AFTER_LABEL;
    return JSON_OK;
}

json_error on_member_value(json_parsing_info* info, LEX_VALUE token)
{
    PUB_REQUIRE(info->cursor != NULL && info->cursor->type == JSON_STRING);
    if (opens_container(info, token))
        return JSON_OK;
    if (!is_scalar_token(token))
        return defaulted(info);
    json_t* value = nullptr;
    json_error result = insert_scalar(info, token, &value);
    if (result != JSON_OK)
        return result;
    info->cursor = info->cursor->parent;
    info->state = PS_AFTER_MEMBER;
    return JSON_OK;
}

json_error on_element(json_parsing_info* info, LEX_VALUE token)
{
    PUB_REQUIRE(info->cursor != NULL && info->cursor->type == JSON_ARRAY);
    if (opens_container(info, token))
        return JSON_OK;
    if (token == LEX_END_ARRAY)
        return close_container(info);
    if (!is_scalar_token(token))
        return defaulted(info);
    json_t* element = nullptr;
    json_error result = insert_scalar(info, token, &element);
    if (result != JSON_OK)
        return result;
    info->state = PS_AFTER_ELEMENT;
    return JSON_OK;
}

// After a member or an element: the container closes, or a separator announces the next one.
json_error after_item(json_parsing_info* info, LEX_VALUE token, LEX_VALUE closing, unsigned int next_state)
{
    if (token == closing)
        return close_container(info);
    if (token != LEX_VALUE_SEPARATOR)
        return defaulted(info);
    info->state = next_state;
    return JSON_OK;
}

// Acts on one token in a state that reads one. JSON_OK means go on.
json_error on_token(json_parsing_info* info, LEX_VALUE token)
{
    switch (info->state) {
    case PS_START:
        return opens_container(info, token) ? JSON_OK : defaulted(info);
    case PS_OBJECT_OPENED:
    case PS_AFTER_MEMBER_COMMA:
        return on_label_awaited(info, token);
    case PS_AFTER_MEMBER:
        return after_item(info, token, LEX_END_OBJECT, PS_AFTER_MEMBER_COMMA);
    case PS_AFTER_LABEL:
        if (token != LEX_NAME_SEPARATOR)
            return defaulted(info);
        info->state = PS_MEMBER_VALUE;
        return JSON_OK;
    case PS_MEMBER_VALUE:
        return on_member_value(info, token);
    case PS_ELEMENT:
        return on_element(info, token);
    case PS_AFTER_ELEMENT:
        return after_item(info, token, LEX_END_ARRAY, PS_ELEMENT);
    default:  // after the document: anything but the end of the text
        return JSON_MALFORMED_DOCUMENT;
    }
}

bool reads_token(unsigned int state)
{
    return state <= PS_AFTER_ELEMENT && state != PS_OPEN_OBJECT && state != PS_OPEN_ARRAY;
}

// One step of the parser. JSON_OK means go on.
json_error parse_step(json_parsing_info* info, char* buffer)
{
    if (info->state == PS_OPEN_OBJECT)
        return open_container(info, JSON_OBJECT, PS_OBJECT_OPENED);
    if (info->state == PS_OPEN_ARRAY)
        return open_container(info, JSON_ARRAY, PS_ELEMENT);
    if (!reads_token(info->state) && info->state != PS_COMPLETE) {
        std::printf("invalid parser state %d: defaulted\n", static_cast<int>(info->state));
        return JSON_UNKNOWN_PROBLEM;
    }

    LEX_VALUE token = lexer(buffer, &info->p, &info->lex_state, &info->lex_text);
    if (token == LEX_MEMORY)
        return JSON_MEMORY;
    if (token == LEX_MORE) {
        if (info->state == PS_COMPLETE)
            return JSON_WAITING_FOR_EOF;
        if (info->state != PS_START)
            return JSON_INCOMPLETE_DOCUMENT;
    }
    return on_token(info, token);
}

}  // namespace

json_error json_parse_fragment(json_parsing_info* info, char* buffer)
{
    PUB_REQUIRE(info != NULL);
    PUB_REQUIRE(buffer != NULL);

    info->p = buffer;
    while (info->p != nullptr && *info->p != '\0') {
        json_error result = parse_step(info, buffer);
        if (result != JSON_OK)
            return result;
    }
    info->p = nullptr;
    return info->state == PS_COMPLETE ? JSON_WAITING_FOR_EOF : JSON_INCOMPLETE_DOCUMENT;
}

json_t* json_take_cursor_subtree(json_parsing_info* info)
{
    rcs_free(&info->lex_text);
    json_t* kept = info->cursor;
    info->cursor = nullptr;
    if (kept == nullptr)
        return nullptr;
    json_t* top = kept;
    while (top->parent != nullptr)
        top = top->parent;
    json_unlink(kept);
    if (top != kept)
        json_free_value(&top);
    return kept;
}

json_error json_parse_document(json_t** root, char* text)
{
    PUB_REQUIRE(root != NULL);
    PUB_REQUIRE(text != NULL);
    PUB_REQUIRE(*root == NULL);

    json_parsing_info info;
    json_jpi_init(&info);
    json_error result = json_parse_fragment(&info, text);
    if (result == JSON_WAITING_FOR_EOF || result == JSON_OK)
        result = JSON_OK;
    *root = json_take_cursor_subtree(&info);
    return result;
}

json_t* json_find_first_label(const json_t* object, const char* text_label)
{
    PUB_REQUIRE(object != NULL);
    PUB_REQUIRE(text_label != NULL);
    PUB_REQUIRE(object->type == JSON_OBJECT);

    size_t key_length = std::strlen(text_label);
    for (json_t* label = object->child; label != nullptr; label = label->next) {
        const char* name = label->text != nullptr ? label->text : "";
        if (std::strncmp(name, text_label, key_length) == 0)
            return label;
    }
    return nullptr;
}
