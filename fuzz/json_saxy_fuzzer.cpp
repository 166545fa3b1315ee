// Feeds arbitrary text to the event-driven parser one character at a time. The events
// of the accepted part, written back as text, must be accepted again and give the
// very same events.

#include "fuzz_check.h"
#include "json_saxy.h"

namespace {

std::string g_events;

int add(const char* token)
{
    g_events += token;
    return 0;
}
int open_object() { return add("{"); }
int close_object() { return add("}"); }
int open_array() { return add("["); }
int close_array() { return add("]"); }
int new_string(char* text)
{
    FUZZ_CHECK(text != nullptr);
    return add("\"") + add(text) + add("\"");
}
int new_number(char* text)
{
    FUZZ_CHECK(text != nullptr && text[0] != '\0');
    return add(text) + add(" ");  // a number is only complete once something follows it
}
int new_true() { return add("true"); }
int new_false() { return add("false"); }
int new_null() { return add("null"); }
int label_value_separator() { return add(":"); }
int sibling_separator() { return add(","); }

json_saxy_functions writer = {
    open_object, close_object, open_array, close_array, new_string, new_number,
    new_true, new_false, new_null, label_value_separator, sibling_separator,
};

// Feeds `text` and a closing space until the first refused character; returns the events.
std::string events_of(const std::string& text, bool* accepted)
{
    g_events.clear();
    json_saxy_parser_status status{};
    *accepted = true;
    for (char c : text + " ") {
        json_error result = json_saxy_parse(&status, &writer, c);
        if (result != JSON_OK) {
            FUZZ_CHECK(result == JSON_ILLEGAL_CHARACTER);
            *accepted = false;
            break;
        }
    }
    rcs_free(&status.temp);
    return g_events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);  // the parser takes any byte, NUL included
    bool accepted = false;
    std::string events = events_of(text, &accepted);

    std::string again = events_of(events, &accepted);
    FUZZ_CHECK(accepted);
    FUZZ_CHECK(again == events);
    return 0;
}
