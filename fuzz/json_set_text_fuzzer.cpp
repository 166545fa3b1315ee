// Feeds arbitrary text to the literal form of json_value::set_text and to set_json, the road of
// every request, and then reads it the way the request dispatcher does. Apart from turning
// single quotes into double quotes, set_text must end exactly as the document parser; set_json
// ends as the document parser on the text as it stands, unless the text is in the single-quoted
// form, and then as set_text. A document the parser takes as it stands is never of that form.

#include "fuzz_check.h"

namespace {

// A single quote stands for a double quote, except at the very start or after a backslash.
std::string with_double_quotes(std::string text)
{
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] == '\'' && text[i - 1] != '\\')
            text[i] = '"';
    return text;
}

// The document parser's result and the subtree it hands back, written; `built` tells
// whether there is one.
std::string document_parse(std::string text, json_error* result, bool* built)
{
    json_t* root = nullptr;
    *result = json_parse_document(&root, text.data());
    *built = root != nullptr;
    bool ok = false;
    std::string tree = root ? written(root, &ok) : "";
    if (root)
        json_free_value(&root);
    return tree;
}

// set_json ends as set_text did (`quoted_result`, `quoted_out`) on a text of the single-quoted form,
// which the document parser never takes as it stands, and as the document parser on any other.
void check_set_json(const std::string& text, json_error quoted_result, const std::string& quoted_out)
{
    json_value node;
    json_error result = node.set_json(text.c_str());
    std::string out = node.format();
    node.free_all();
    json_error expected;
    bool built = false;
    std::string tree = document_parse(text, &expected, &built);
    if (json_single_quoted(text.c_str())) {
        FUZZ_CHECK(expected != JSON_OK);
        FUZZ_CHECK(result == quoted_result && out == quoted_out);
        return;
    }
    FUZZ_CHECK(result == expected);
    FUZZ_CHECK(!built || out == tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = input_text(data, size);
    json_value request;
    json_error result = request.set_text(text.c_str());

    std::string out = request.format();
    if (result == JSON_OK) {
        FUZZ_CHECK(!out.empty());
        check_round_trip(out);
    }
    if (text.size() <= json_max_text) {
        json_error expected;
        bool built = false;
        std::string tree = document_parse(with_double_quotes(text), &expected, &built);
        FUZZ_CHECK(result == expected);
        FUZZ_CHECK(!built || out == tree);  // with nothing built the node stays as it was
        check_set_json(text, result, out);
    }

    FUZZ_CHECK(request.find_val_str("method") != nullptr);
    if (json_value* params = request.find_first_val("params")) {
        FUZZ_CHECK(params->find_val_str("pData") != nullptr);
        params->find_val_int("hSession");
        params->find_val_void("slotID");
        if (json_value* label = params->find_first_label(""))
            label->value_is_null();
    }
    request.free_all();
    return 0;
}
