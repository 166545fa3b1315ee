#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include "json.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property stops the run so that libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

// The library reads NUL-terminated text: the input counts up to its first NUL byte.
inline std::string input_text(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    return text.substr(0, text.find('\0'));
}

// The tree under `root` as compact text; `ok` tells whether the writer succeeded.
inline std::string written(json_t* root, bool* ok)
{
    char* text = nullptr;
    *ok = json_tree_to_string(root, &text) == JSON_OK;
    FUZZ_CHECK(*ok == (text != nullptr));
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// A written document parses again and is written back to the very same text.
inline void check_round_trip(const std::string& text)
{
    std::string copy = text;
    json_t* root = nullptr;
    FUZZ_CHECK(json_parse_document(&root, copy.data()) == JSON_OK);
    bool ok = false;
    FUZZ_CHECK(written(root, &ok) == text);
    FUZZ_CHECK(ok);
    json_free_value(&root);
}

#endif
