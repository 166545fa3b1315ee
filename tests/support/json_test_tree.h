#ifndef JSON_TEST_TREE_H
#define JSON_TEST_TREE_H

// Small helpers for the JSON library's tests: owned trees, parsing and writing.

#include "json.h"

#include <cstdlib>
#include <string>

struct json_parsed {
    json_error result;
    json_tree_ptr tree;  // the document, or what the parser handed over on failure
};

inline json_parsed parse_json(std::string text)
{
    json_t* root = nullptr;
    json_error result = json_parse_document(&root, text.data());
    return {result, json_tree_ptr(root)};
}

// The compact text of a subtree, or "error N" with the writer's result.
inline std::string write_json(json_t* root)
{
    char* text = nullptr;
    json_error result = json_tree_to_string(root, &text);
    if (result != JSON_OK)
        return "error " + std::to_string(result);
    std::string written(text);
    std::free(text);
    return written;
}

#endif
