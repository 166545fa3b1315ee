#include "json_saxy.h"

#include "json_internal.h"

#include <cstdint>

namespace {

enum saxy_state : unsigned int {
    BETWEEN_TOKENS = 0,
    IN_STRING = 1,
    AFTER_BACKSLASH = 2,
    HEX_DIGIT_1 = 3,
    HEX_DIGIT_4 = 6,
    TRUE_R = 7,
    FALSE_A = 10,
    NULL_U = 14,
    NULL_L2 = 16,
    AFTER_LEADING_ZERO = 17,
    AFTER_POINT = 18,
    FRACTION_DIGITS = 19,
    AFTER_EXPONENT_LETTER = 20,
    EXPONENT_DIGITS = 21,
    AFTER_EXPONENT_SIGN = 22,
    AFTER_MINUS = 23,
    INTEGER_DIGITS = 24,
    AFTER_OPEN_OBJECT = 25,
    AFTER_CLOSE = 26,
    AFTER_COMMA = 27,
};

// Room kept below the largest size_t so that length arithmetic in the buffer can never wrap.
constexpr size_t text_length_limit = SIZE_MAX - 8;

bool closes_or_separates(char c) { return c == '}' || c == ']' || c == ','; }
bool ends_number(char c) { return json_is_white_space(c) || closes_or_separates(c); }

void notify(int (*callback)(void))
{
    if (callback)
        callback();
}

// Hands the finished token text to `callback` and releases it.
void deliver(json_saxy_parser_status* jsps, int (*callback)(char*))
{
    if (callback)
        callback(jsps->temp->text);
    rcs_free(&jsps->temp);
}

json_error append(json_saxy_parser_status* jsps, char c)
{
    if (jsps->string_length_limit_reached)
        return JSON_OK;
    if (rcs_length(jsps->temp) >= text_length_limit) {
        jsps->string_length_limit_reached = 1;
        return JSON_OK;
    }
    // Geometric growth: a long string must not cost one reallocation per few characters.
    if (rcs_append_char(jsps->temp, c) != RS_OK)
        return JSON_MEMORY;
    return JSON_OK;
}

json_error append_and_go(json_saxy_parser_status* jsps, char c, unsigned int next)
{
    json_error result = append(jsps, c);
    if (result == JSON_OK)
        jsps->state = next;
    return result;
}

json_error start_string(json_saxy_parser_status* jsps)
{
    jsps->string_length_limit_reached = 0;
    jsps->temp = rcs_create(5);
    if (!jsps->temp)
        return JSON_MEMORY;
    jsps->state = IN_STRING;
    return JSON_OK;
}

json_error start_number(json_saxy_parser_status* jsps, char c)
{
    jsps->string_length_limit_reached = 0;
    jsps->temp = rcs_create(5);
    if (!jsps->temp)
        return JSON_MEMORY;
    if (rcs_catc(jsps->temp, c) != RS_OK) {
        rcs_free(&jsps->temp);
        return JSON_MEMORY;
    }
    jsps->state = c == '-' ? AFTER_MINUS : c == '0' ? AFTER_LEADING_ZERO : INTEGER_DIGITS;
    return JSON_OK;
}

json_error start_literal(json_saxy_parser_status* jsps, char c)
{
    jsps->state = c == 't' ? TRUE_R : c == 'f' ? FALSE_A : NULL_U;
    return JSON_OK;
}

bool starts_literal(char c) { return c == 't' || c == 'f' || c == 'n'; }
bool starts_number(char c) { return c == '-' || json_is_digit(c); }

// Acts on any character that may stand between tokens; the states below accept
// only part of them and leave the acting to this one place.
json_error between_tokens(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    if (json_is_white_space(c))
        return JSON_OK;
    switch (c) {
    case '{':
        notify(jsf->open_object);
        jsps->state = AFTER_OPEN_OBJECT;
        return JSON_OK;
    case '}':
        notify(jsf->close_object);
        jsps->state = AFTER_CLOSE;
        return JSON_OK;
    case '[':
        notify(jsf->open_array);
        jsps->state = BETWEEN_TOKENS;
        return JSON_OK;
    case ']':
        notify(jsf->close_array);
        jsps->state = AFTER_CLOSE;
        return JSON_OK;
    case ':':
        notify(jsf->label_value_separator);
        return JSON_OK;
    case ',':
        notify(jsf->sibling_separator);
        jsps->state = AFTER_COMMA;
        return JSON_OK;
    case '"':
        return start_string(jsps);
    }
    if (starts_number(c))
        return start_number(jsps, c);
    if (starts_literal(c))
        return start_literal(jsps, c);
    return JSON_ILLEGAL_CHARACTER;
}

// The character that ended a number still counts: a bracket or a comma is acted on.
json_error end_number(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    deliver(jsps, jsf->new_number);
    jsps->state = BETWEEN_TOKENS;
    return between_tokens(jsps, jsf, c);
}

json_error after_open_object(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    if (json_is_white_space(c) || c == '"' || c == '}')
        return between_tokens(jsps, jsf, c);
    return JSON_ILLEGAL_CHARACTER;
}

json_error after_close(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    if (json_is_white_space(c) || closes_or_separates(c))
        return between_tokens(jsps, jsf, c);
    return JSON_ILLEGAL_CHARACTER;
}

// After a comma a value or a label must come; a closing bracket here would be a trailing comma.
json_error after_comma(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    if (closes_or_separates(c) || c == ':')
        return JSON_ILLEGAL_CHARACTER;
    return between_tokens(jsps, jsf, c);
}

json_error in_string(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    if (c == '"') {
        jsps->state = BETWEEN_TOKENS;
        deliver(jsps, jsf->new_string);
        return JSON_OK;
    }
    // The text reaches the callback NUL-terminated: a NUL inside would silently cut it.
    if (c == '\0')
        return JSON_ILLEGAL_CHARACTER;
    return append_and_go(jsps, c, c == '\\' ? AFTER_BACKSLASH : IN_STRING);
}

json_error after_backslash(json_saxy_parser_status* jsps, char c)
{
    switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return append_and_go(jsps, c, IN_STRING);
    case 'u':
        return append_and_go(jsps, c, HEX_DIGIT_1);
    }
    return JSON_ILLEGAL_CHARACTER;
}

json_error in_unicode_escape(json_saxy_parser_status* jsps, char c)
{
    if (!json_is_hex_digit(c))
        return JSON_ILLEGAL_CHARACTER;
    return append_and_go(jsps, c, jsps->state == HEX_DIGIT_4 ? IN_STRING : jsps->state + 1);
}

// States TRUE_R .. NULL_L2 each await one letter of true, false or null.
json_error in_literal(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    static const char expected[] = "rueals" "eull";  // indexed by state - TRUE_R
    if (c != expected[jsps->state - TRUE_R])
        return JSON_ILLEGAL_CHARACTER;
    switch (jsps->state) {
    case TRUE_R + 2:
        jsps->state = BETWEEN_TOKENS;
        notify(jsf->new_true);
        return JSON_OK;
    case FALSE_A + 3:
        jsps->state = BETWEEN_TOKENS;
        notify(jsf->new_false);
        return JSON_OK;
    case NULL_L2:
        jsps->state = BETWEEN_TOKENS;
        notify(jsf->new_null);
        return JSON_OK;
    }
    jsps->state++;
    return JSON_OK;
}

json_error in_number(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    const bool digit = json_is_digit(c);
    switch (jsps->state) {
    case AFTER_MINUS:
        if (!digit)
            return JSON_ILLEGAL_CHARACTER;
        return append_and_go(jsps, c, c == '0' ? AFTER_LEADING_ZERO : INTEGER_DIGITS);
    case AFTER_LEADING_ZERO:
        if (c == '.')
            return append_and_go(jsps, c, AFTER_POINT);
        if (c == 'e' || c == 'E')
            return append_and_go(jsps, c, AFTER_EXPONENT_LETTER);
        break;
    case INTEGER_DIGITS:
        if (digit)
            return append(jsps, c);
        if (c == '.')
            return append_and_go(jsps, c, AFTER_POINT);
        if (c == 'e' || c == 'E')
            return append_and_go(jsps, c, AFTER_EXPONENT_LETTER);
        break;
    case AFTER_POINT:
        return digit ? append_and_go(jsps, c, FRACTION_DIGITS) : JSON_ILLEGAL_CHARACTER;
    case FRACTION_DIGITS:
        if (digit)
            return append(jsps, c);
        if (c == 'e' || c == 'E')
            return append_and_go(jsps, c, AFTER_EXPONENT_LETTER);
        break;
    case AFTER_EXPONENT_LETTER:
        if (c == '+' || c == '-')
            return append_and_go(jsps, c, AFTER_EXPONENT_SIGN);
        return digit ? append_and_go(jsps, c, EXPONENT_DIGITS) : JSON_ILLEGAL_CHARACTER;
    case AFTER_EXPONENT_SIGN:
        return digit ? append_and_go(jsps, c, EXPONENT_DIGITS) : JSON_ILLEGAL_CHARACTER;
    case EXPONENT_DIGITS:
        if (digit)
            return append(jsps, c);
        break;
    }
    // Only a complete number reaches here: one that may end, or an illegal character.
    return ends_number(c) ? end_number(jsps, jsf, c) : JSON_ILLEGAL_CHARACTER;
}

}  // namespace

json_error json_saxy_parse(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c)
{
    PUB_REQUIRE(jsps != NULL);
    PUB_REQUIRE(jsf != NULL);

    const unsigned int state = jsps->state;
    if (state == BETWEEN_TOKENS)
        return between_tokens(jsps, jsf, c);
    if (state == IN_STRING)
        return in_string(jsps, jsf, c);
    if (state == AFTER_BACKSLASH)
        return after_backslash(jsps, c);
    if (state >= HEX_DIGIT_1 && state <= HEX_DIGIT_4)
        return in_unicode_escape(jsps, c);
    if (state >= TRUE_R && state <= NULL_L2)
        return in_literal(jsps, jsf, c);
    if (state >= AFTER_LEADING_ZERO && state <= INTEGER_DIGITS)
        return in_number(jsps, jsf, c);
    if (state == AFTER_OPEN_OBJECT)
        return after_open_object(jsps, jsf, c);
    if (state == AFTER_CLOSE)
        return after_close(jsps, jsf, c);
    if (state == AFTER_COMMA)
        return after_comma(jsps, jsf, c);
    return JSON_UNKNOWN_PROBLEM;
}
