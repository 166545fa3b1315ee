// Parses arbitrary text as a document. A parsed document must write out and parse
// back to the same text; a failed parse may hand back a partial subtree, which must
// be writable or refused cleanly and must release without leaks.

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = input_text(data, size);
    json_t* root = nullptr;
    json_error result = json_parse_document(&root, text.data());

    bool ok = false;
    if (result == JSON_OK) {
        FUZZ_CHECK(root != nullptr);
        FUZZ_CHECK(root->parent == nullptr && root->next == nullptr && root->previous == nullptr);
        std::string out = written(root, &ok);
        FUZZ_CHECK(ok);
        check_round_trip(out);
    } else if (root != nullptr) {
        FUZZ_CHECK(root->parent == nullptr && root->next == nullptr && root->previous == nullptr);
        written(root, &ok);
    }
    if (root != nullptr)
        json_free_value(&root);
    return 0;
}
