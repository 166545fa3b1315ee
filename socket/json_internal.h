#ifndef JSON_INTERNAL_H
#define JSON_INTERNAL_H

// Helpers shared by the JSON library's sources; not part of its interface.

#include "json.h"

// Preconditions stay checked in release builds: a violated one is a programming
// error and must stop the process with the condition's text.
[[noreturn]] void json_precondition_failed(const char* condition, const char* file, int line);
#define JSON_REQUIRE(condition) \
    ((condition) ? (void)0 : json_precondition_failed(#condition, __FILE__, __LINE__))

// Makes room for `extra` more characters, growing at least geometrically so that
// long texts are built in linear time.
rstring_code rcs_reserve(rcstring* rcs, size_t extra);

// Takes a node out of its parent's children and its siblings' list; its subtree stays.
void json_unlink(json_t* node);

// Ends a parse: hands back the subtree at the cursor, detached from the rest, and
// releases every other node built and the token in progress. Null if nothing was built.
json_t* json_take_cursor_subtree(json_parsing_info* info);

#endif
