// Parses arbitrary text as a document. A parsed document must write out and parse
// back to the same text, and each of its strings decodes without an unknown escape, to bytes
// that escaped and decoded again stay the same; a failed parse may hand back a partial subtree, which must
// be writable or refused cleanly and must release without leaks. The same text given
// to the resumable parser in two pieces must end exactly as the text in one piece.

#include "fuzz_check.h"
#include "json_internal.h"

#include <vector>

namespace {

struct parse_end {
    json_error result;
    std::string tree;  // the subtree the parse hands back, written; "" if none or unwritable
};

parse_end parse_in_pieces(const std::string& text, size_t split)
{
    json_parsing_info info;
    json_jpi_init(&info);
    std::string first = text.substr(0, split);
    std::string second = text.substr(split);
    json_error result = json_parse_fragment(&info, first.data());
    // A complete document still has to see the rest, which may hold only white space.
    if (result == JSON_INCOMPLETE_DOCUMENT || result == JSON_WAITING_FOR_EOF)
        result = json_parse_fragment(&info, second.data());
    json_t* root = json_take_cursor_subtree(&info);
    bool ok = false;
    parse_end end{result, root ? written(root, &ok) : ""};
    if (root)
        json_free_value(&root);
    return end;
}

void check_string_decodes(const json_t* node)
{
    std::string bytes;
    json_string_fault fault = json_decode_string(node->text, bytes);
    FUZZ_CHECK(fault != json_string_fault::bad_escape);
    if (fault != json_string_fault::none || bytes.find('\0') != std::string::npos)
        return;
    char* escaped = json_escape(bytes.data());
    FUZZ_CHECK(escaped != nullptr);
    std::string again;
    FUZZ_CHECK(json_decode_string(escaped, again) == json_string_fault::none && again == bytes);
    std::free(escaped);
}

// Every string of the tree, labels included, in document order; no recursion, as trees may be deep.
void check_strings_decode(json_t* root)
{
    json_t* node = root;
    while (node != nullptr) {
        if (node->type == JSON_STRING)
            check_string_decodes(node);
        if (node->child != nullptr) {
            node = node->child;
            continue;
        }
        while (node != root && node->next == nullptr)
            node = node->parent;
        node = node == root ? nullptr : node->next;
    }
}

std::vector<size_t> split_points(size_t size)
{
    std::vector<size_t> points;
    if (size <= 64) {
        for (size_t i = 0; i <= size; ++i)
            points.push_back(i);
        return points;
    }
    return {0, 1, size / 3, size / 2, size - 1, size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = input_text(data, size);
    json_t* root = nullptr;
    json_error result = json_parse_document(&root, text.data());

    bool ok = false;
    std::string tree;
    if (result == JSON_OK) {
        FUZZ_CHECK(root != nullptr);
        FUZZ_CHECK(root->parent == nullptr && root->next == nullptr && root->previous == nullptr);
        tree = written(root, &ok);
        FUZZ_CHECK(ok);
        check_round_trip(tree);
        check_strings_decode(root);
    } else if (root != nullptr) {
        FUZZ_CHECK(root->parent == nullptr && root->next == nullptr && root->previous == nullptr);
        tree = written(root, &ok);
    }
    if (root != nullptr)
        json_free_value(&root);

    parse_end whole = parse_in_pieces(text, text.size());
    FUZZ_CHECK(whole.tree == tree);
    for (size_t split : split_points(text.size())) {
        // A first piece of white space alone is malformed by design (the document must open with a bracket).
        if (split > 0 && text.find_first_not_of(" \t\n\r") >= split)
            continue;
        parse_end pieces = parse_in_pieces(text, split);
        FUZZ_CHECK(pieces.result == whole.result);
        FUZZ_CHECK(pieces.tree == whole.tree);
    }
    return 0;
}
