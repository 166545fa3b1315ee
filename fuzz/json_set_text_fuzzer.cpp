// Feeds arbitrary text to the literal form of json_value::set_text, the road of every
// request, and then reads it the way the request dispatcher does.

#include "fuzz_check.h"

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
