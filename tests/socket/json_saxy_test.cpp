/*
 * Tests a tokenizer that takes JSON one character per call and reports each token through a table
 * of callbacks. The callbacks here record each event's name in a global vector, because they
 * receive no context. feed() clears that vector, pushes a text one character at a time through a
 * zeroed parser status, stops at the first result other than JSON_OK, and then releases the token
 * text the status still holds. Each test compares the recorded events, and where a text fails, the
 * index of the failing character, with the expected values.
 */
#include "json_saxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The callbacks take no context, so the events of the running parse are kept here.
std::vector<std::string> g_events;

// Every callback ends here and returns 0. With these callbacks every accepted text below parses to
// JSON_OK, so 0 lets the parse go on.
int record(const char* event)
{
    g_events.emplace_back(event);
    return 0;
}

int on_open_object() { return record("{"); }
int on_close_object() { return record("}"); }
int on_open_array() { return record("["); }
int on_close_array() { return record("]"); }
// The temporary std::string lives until the end of the full expression, and record copies it into
// the vector before then, so the c_str() pointer stays valid long enough.
int on_string(char* text) { return record(("string " + std::string(text)).c_str()); }
int on_number(char* text) { return record(("number " + std::string(text)).c_str()); }
int on_true() { return record("true"); }
int on_false() { return record("false"); }
int on_null() { return record("null"); }
int on_colon() { return record(":"); }
int on_comma() { return record(","); }

// The initialiser is positional, so the callbacks must follow the member order of
// json_saxy_functions; a swapped pair would put the wrong label on the recorded events.
json_saxy_functions recorder = {
    on_open_object, on_close_object, on_open_array, on_close_array, on_string, on_number,
    on_true,        on_false,        on_null,       on_colon,       on_comma,
};

struct outcome {
    json_error result;      // JSON_OK, or the first other result
    size_t stopped_at;      // index of the character that gave that result, or the text's length
    std::vector<std::string> events;
};

// Feeds `text` as a caller would: stops at the first result other than JSON_OK and then
// releases the token text that the abandoned parse still holds.
outcome feed(const std::string& text, json_saxy_functions* functions = &recorder)
{
    g_events.clear();
    // Value-initialisation zeroes the state and leaves temp null, and the tests treat that zeroed
    // status as the start of a parse.
    json_saxy_parser_status status{};
    // The length is the "no failure" mark; it is overwritten only when a character gives another
    // result.
    outcome out{JSON_OK, text.size(), {}};
    for (size_t i = 0; i < text.size(); ++i) {
        json_error result = json_saxy_parse(&status, functions, text[i]);
        if (result != JSON_OK) {
            out.result = result;
            out.stopped_at = i;
            break;
        }
    }
    // A parse can end with token text still allocated, for example "12" with nothing after it,
    // where temp still holds the unreported number.
    rcs_free(&status.temp);
    // The events are copied out because the next feed() clears the shared vector.
    out.events = g_events;
    return out;
}

using events = std::vector<std::string>;

TEST(json_saxy, reports_tokens_of_a_document_in_order)
{
    outcome out = feed(R"({"a":[1,2.5e3,true]} )");
    ASSERT_EQ(out.result, JSON_OK);
    EXPECT_EQ(out.events, (events{"{", "string a", ":", "[", "number 1", ",", "number 2.5e3", ",", "true", "]",
                                  "}"}));
}

TEST(json_saxy, reports_a_request_with_every_kind_of_token)
{
    // White space of every kind (spaces, tabs, CR, LF), nesting, a signed exponent and an empty
    // string all appear; the empty string is reported as "string " with empty text.
    const char* request = "{ \"method\" : \"C_Sign\",\n\t\"params\": {\"hSession\": 7, \"pData\": \"aGk=\","
                          " \"flags\": [false, null, -0.5E+10, {}], \"empty\": \"\"} }\r\n";
    outcome out = feed(request);
    ASSERT_EQ(out.result, JSON_OK);
    EXPECT_EQ(out.events, (events{"{", "string method", ":", "string C_Sign", ",", "string params", ":", "{",
                                  "string hSession", ":", "number 7", ",", "string pData", ":", "string aGk=",
                                  ",", "string flags", ":", "[", "false", ",", "null", ",", "number -0.5E+10",
                                  ",", "{", "}", "]", ",", "string empty", ":", "string ", "}", "}"}));
}

struct accepted_case {
    const char* text;
    events expected;
};

TEST(json_saxy, accepts_and_reports_token_forms)
{
    const accepted_case cases[] = {
        {"[1,[]]", {"[", "number 1", ",", "[", "]", "]"}},
        {"[[],{}]", {"[", "[", "]", ",", "{", "}", "]"}},
        {R"(["x\ny\u00e9\"\\\/\b\f\r\t"])", {"[", R"(string x\ny\u00e9\"\\\/\b\f\r\t)", "]"}},
        {R"(["\uABCD\uabcd"])", {"[", R"(string \uABCD\uabcd)", "]"}},
        {"[\"tab\tand\nbreak\"]", {"[", "string tab\tand\nbreak", "]"}},
        {"[\"\xc3\xa9\"]", {"[", "string \xc3\xa9", "]"}},
        {"[0,-0,0.5,-12.25e-3,7E2,3e+1]",
         {"[", "number 0", ",", "number -0", ",", "number 0.5", ",", "number -12.25e-3", ",", "number 7E2", ",",
          "number 3e+1", "]"}},
        {"[0e5,-0E-1]", {"[", "number 0e5", ",", "number -0E-1", "]"}},  // an exponent may follow a lone zero
        {"[1}", {"[", "number 1", "}"}},  // bracket matching is the callbacks' business
        {"12", {}},                      // a number is reported only by the character after it
        {"12 ", {"number 12"}},
        {"{\"a\":1}", {"{", "string a", ":", "number 1", "}"}},
        {"[true,false,null]", {"[", "true", ",", "false", ",", "null", "]"}},
        {"[1,{\"k\":[]}]", {"[", "number 1", ",", "{", "string k", ":", "[", "]", "}", "]"}},
    };
    // Each case gets a fresh feed(), so neither parser state nor recorded events carry over from
    // the previous case.
    for (const auto& c : cases) {
        outcome out = feed(c.text);
        EXPECT_EQ(out.result, JSON_OK) << c.text;
        EXPECT_EQ(out.events, c.expected) << c.text;
    }
}

struct illegal_case {
    std::string text;
    size_t stopped_at;
};

TEST(json_saxy, stops_at_the_first_illegal_character)
{
    const illegal_case cases[] = {
        {"[1,]", 3},            // closing bracket right after a comma
        {"{\"a\":1,}", 7},
        {"[0123]", 2},          // leading zero
        {"['a']", 1},           // single quote outside a string
        {R"(["\x"])", 3},       // unknown escape
        {R"(["\u12G4"])", 6},   // not a hex digit
        {"[trux]", 4},          // misspelt literals
        {"[fals]", 5},
        {"[nul ]", 4},
        {"[1.]", 3},            // fraction without digits
        {"[.5]", 1},
        {"[+1]", 1},
        {"[-]", 2},
        {"[1e]", 3},
        {"[1e+]", 4},
        {"[1.5.2]", 4},
        {"[12a]", 3},
        {"[1:2]", 2},           // a number ends only at white space, a comma or a closing bracket
        {"{1}", 1},             // an object opens with a label or closes
        {"{,}", 1},
        {"{{", 1},
        {"{}:", 2},             // after a closing bracket only a bracket or a comma
        {"{}\"a\"", 2},
        {"[],,", 3},
        {"x", 0},
        {std::string("[\"a\0b\"]", 7), 3},  // the callback's text could not hold it
    };
    // stopped_at is the index of the rejected character, e.g. in "[1,]" index 3 is the ']' that
    // follows the comma.
    for (const auto& c : cases) {
        outcome out = feed(c.text);
        EXPECT_EQ(out.result, JSON_ILLEGAL_CHARACTER) << c.text;
        EXPECT_EQ(out.stopped_at, c.stopped_at) << c.text;
    }
}

// After the backslash, 'x' is rejected, but the parser stays in its escape state, so the 'n' that
// follows completes the escape. The string is then reported as stored, with a backslash and an n,
// not a decoded line break.
TEST(json_saxy, illegal_character_leaves_the_state_as_it_was)
{
    g_events.clear();
    json_saxy_parser_status status{};
    for (char c : std::string("[\"ab"))
        ASSERT_EQ(json_saxy_parse(&status, &recorder, c), JSON_OK);
    ASSERT_EQ(json_saxy_parse(&status, &recorder, '\\'), JSON_OK);
    EXPECT_EQ(json_saxy_parse(&status, &recorder, 'x'), JSON_ILLEGAL_CHARACTER);
    for (char c : std::string("n\"]"))
        ASSERT_EQ(json_saxy_parse(&status, &recorder, c), JSON_OK);
    EXPECT_EQ(g_events, (events{"[", R"(string ab\n)", "]"}));
    // The closing quote reports the string and releases its text, so nothing is left to free.
    EXPECT_EQ(status.temp, nullptr);
}

TEST(json_saxy, unknown_state_is_an_unknown_problem)
{
    // None of these values is a state the parser accepts; the call must fail without changing the
    // state field.
    for (unsigned int state : {28u, 99u, 0xffffffffu}) {
        json_saxy_parser_status status{};
        status.state = state;
        EXPECT_EQ(json_saxy_parse(&status, &recorder, ' '), JSON_UNKNOWN_PROBLEM) << state;
        EXPECT_EQ(status.state, state);
    }
}

TEST(json_saxy, null_arguments_stop_the_process)
{
    json_saxy_parser_status status{};
    // Each EXPECT_DEATH runs the call in a child process and matches the assertion text it prints
    // as a regular expression.
    EXPECT_DEATH(json_saxy_parse(nullptr, &recorder, '['), "jsps != NULL");
    EXPECT_DEATH(json_saxy_parse(&status, nullptr, '['), "jsf != NULL");
}

TEST(json_saxy, null_callbacks_are_skipped)
{
    // Every callback pointer is null, so the parse must check each one before calling it.
    json_saxy_functions none{};
    outcome out = feed(R"({"a":[1,"s",true,false,null,{}],"b":-2e1} )", &none);
    EXPECT_EQ(out.result, JSON_OK);
    EXPECT_TRUE(out.events.empty());
}

TEST(json_saxy, token_text_exists_only_inside_a_token)
{
    json_saxy_parser_status status{};
    json_saxy_functions none{};
    const std::string text = "[\"abc\",12]";
    // Trace of "[\"abc\",12]": temp appears at the opening quote and goes at the closing one; it
    // appears again at '1' and goes at the ']' that ends the number.
    const bool inside[] = {false, true, true, true, true, false, false, true, true, false};
    for (size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(json_saxy_parse(&status, &none, text[i]), JSON_OK);
        EXPECT_EQ(status.temp != nullptr, inside[i]) << "after " << text.substr(0, i + 1);
    }
}

TEST(json_saxy, long_string_reaches_the_callback_whole)
{
    // The string is far longer than any token in the other tests, so its text must keep growing
    // and still reach the callback in one piece.
    const std::string content(200000, 'q');
    outcome out = feed("[\"" + content + "\"]");
    ASSERT_EQ(out.result, JSON_OK);
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[1], "string " + content);
}

TEST(json_saxy, deep_nesting_costs_no_stack)
{
    const size_t depth = 100000;
    json_saxy_functions none{};
    // The parser does not match brackets, so 100000 opening brackets followed by 100000 closing
    // ones must need no depth-dependent storage.
    outcome out = feed(std::string(depth, '[') + std::string(depth, ']'), &none);
    EXPECT_EQ(out.result, JSON_OK);

    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    out = feed(objects);
    ASSERT_EQ(out.result, JSON_OK);
    // Each "{\"a\":" gives three events ("{", "string a", ":"), so 3*depth come first; then
    // "number 1", reported by the first '}'; then depth closing braces. That makes 4*depth+1.
    EXPECT_EQ(out.events.size(), 4 * depth + 1);
    EXPECT_EQ(out.events[3 * depth], "number 1");
}

}  // namespace
