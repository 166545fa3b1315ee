#ifndef JSON_INTERNAL_H
#define JSON_INTERNAL_H

// Helpers shared by the JSON library's sources; not part of its interface.

#include "json.h"
#include "pub_require.h"

// Makes room for `extra` more characters, growing at least geometrically so that
// long texts are built in linear time.
rstring_code rcs_reserve(rcstring* rcs, size_t extra);
// rcs_catc with the growth of rcs_reserve, for texts built one character at a time.
rstring_code rcs_append_char(rcstring* rcs, char c);

// Character classes of the JSON grammar.
inline bool json_is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool json_is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool json_is_hex_digit(char c)
{
    return json_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes a node out of its parent's children and its siblings' list; its subtree stays.
void json_unlink(json_t* node);

// Ends a parse: hands back the subtree at the cursor, detached from the rest, and
// releases every other node built and the token in progress. Null if nothing was built.
json_t* json_take_cursor_subtree(json_parsing_info* info);

#endif
