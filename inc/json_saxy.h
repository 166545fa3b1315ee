#ifndef JSON_SAXY_H
#define JSON_SAXY_H

#include "json.h"

// Event-driven JSON parsing: the caller feeds one character per call and hears
// about each token through the callbacks below. Nothing is built and no stack is
// kept, so bracket matching and the label/value alternation are the callbacks'
// business; any nesting depth costs nothing.

// Every entry may be null; a null entry is not called. The return values are ignored.
struct json_saxy_functions {
    int (*open_object)(void);
    int (*close_object)(void);
    int (*open_array)(void);
    int (*close_array)(void);
    int (*new_string)(char* text);  // content between the quotes, undecoded; released after the call
    int (*new_number)(char* text);  // the number as written; released after the call
    int (*new_true)(void);
    int (*new_false)(void);
    int (*new_null)(void);
    int (*label_value_separator)(void);
    int (*sibling_separator)(void);
};

// Caller-owned state of one parse; start from a zero-filled record.
struct json_saxy_parser_status {
    unsigned int state;
    int string_length_limit_reached;
    rcstring* temp;  // text of the string or number being read, owned by the parse
};

extern "C" {

// Accepts the character `c` in the parse `jsps`, calling the matching entry of `jsf`.
// JSON_OK: accepted. JSON_ILLEGAL_CHARACTER: `c` is not allowed here; the state is
// unchanged and the caller abandons the parse, releasing `jsps->temp` with rcs_free.
// JSON_MEMORY: a token text could not be created or grown. JSON_UNKNOWN_PROBLEM:
// `jsps->state` is not a state of the parser.
// A number is reported when the character after it arrives: input that ends in a
// number needs one more white-space character.
json_error json_saxy_parse(json_saxy_parser_status* jsps, json_saxy_functions* jsf, char c);
}

#endif
