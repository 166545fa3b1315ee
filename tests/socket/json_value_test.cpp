/*
 * Tests json_value, a tree node that parses request and reply texts and answers lookups by label.
 * set_text takes a text in single-quoted form, with optional printf-style arguments, turns its
 * single quotes into double quotes, cuts it at a fixed length and parses it into the node.
 * set_json reads standard JSON as it stands, and uses the single-quoted form only where
 * json_single_quoted says so. The find_* and get_* readers search an object's own members by label
 * prefix and fall back to defaults; free_all, copy and assignment manage the tree the node holds.
 * stdout_capture keeps the parser's printed messages out of the test log, and take() returns them.
 */
#include "json.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {


// All six links null means the node holds no tree and is attached to nothing.
bool holds_nothing(const json_value& node)
{
    return node.text == nullptr && node.child == nullptr && node.child_end == nullptr && node.next == nullptr &&
           node.previous == nullptr && node.parent == nullptr;
}

TEST(json_value, a_single_quoted_request_is_parsed_and_searched)
{
    json_scoped_value request;
    ASSERT_EQ(request.set_text("{'method':'C_Login','params':{'slotID':1}}"), JSON_OK);
    ASSERT_NE(request.find_first_val("method"), nullptr);
    EXPECT_STREQ(request.find_first_val("method")->get_text(), "C_Login");
    json_value* params = request.find_first_val("params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->find_val_int("slotID"), 1);
    EXPECT_EQ(request.format(), R"({"method":"C_Login","params":{"slotID":1}})");

    // The node became the root: detached, and its members point back to it.
    EXPECT_EQ(request.type, JSON_OBJECT);
    EXPECT_EQ(request.parent, nullptr);
    EXPECT_EQ(request.child->parent, &request);
    EXPECT_EQ(request.child_end->parent, &request);

    json_scoped_value same;
    ASSERT_EQ(same.set_text(R"({"method":"C_Login","params":{"slotID":1}})"), JSON_OK);
    EXPECT_EQ(same.format(), request.format());
}

struct literal_case {
    const char* text;
    json_error result;
    const char* formatted;  // nullptr: the node is left as it was
};

TEST(json_value, literal_form_converts_quotes_and_keeps_percent_signs)
{
    // A failing parse keeps what it built before the error: "{'a':1}x" still holds {"a":1}, and an
    // unfinished nesting formats as the innermost open container, here "[2]". An empty text leaves
    // the node untouched.
    const literal_case cases[] = {
        {"{'a':'%s %n %d%%'}", JSON_OK, R"({"a":"%s %n %d%%"})"},
        {R"({"a":'b',"c":[' ',"d"]})", JSON_OK, R"({"a":"b","c":[" ","d"]})"},
        {"'x'", JSON_MALFORMED_DOCUMENT, nullptr},  // a quote at the first position stays
        {"['x']", JSON_OK, R"(["x"])"},
        {R"({'a':'it\'s'})", JSON_MALFORMED_DOCUMENT, ""},  // \' stays: an unknown escape
        {"{'a':1}x", JSON_MALFORMED_DOCUMENT, R"({"a":1})"},
        {"{'a':1} ", JSON_OK, R"({"a":1})"},
        {"{'a':1,'b'}", JSON_MALFORMED_DOCUMENT, ""},  // a label without colon or value
        {"{'a':1,'b':", JSON_INCOMPLETE_DOCUMENT, ""},
        {"{'a':1,'b':{'c':[2,", JSON_INCOMPLETE_DOCUMENT, "[2]"},
        {"{'a':1,x", JSON_MALFORMED_DOCUMENT, R"({"a":1})"},
        {"", JSON_INCOMPLETE_DOCUMENT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        json_scoped_value node;
        stdout_capture captured;
        EXPECT_EQ(node.set_text(c.text), c.result);
        captured.take();
        if (c.formatted == nullptr) {
            // nullptr in the table means the parse must not have touched the node at all.
            EXPECT_TRUE(holds_nothing(node));
            continue;
        }
        EXPECT_EQ(node.format(), c.formatted);
        EXPECT_EQ(node.parent, nullptr);
        EXPECT_EQ(node.next, nullptr);
        EXPECT_EQ(node.previous, nullptr);
    }
}

struct standard_case {
    const char* text;
    bool single_quoted;  // read in the single-quoted form
    const char* formatted;
};

// Standard JSON keeps the single quotes inside its strings; the single-quoted form is still read.
TEST(json_value, set_json_reads_standard_json_as_it_stands)
{
    const standard_case cases[] = {
        {R"({"pPin":"it's","x":["'",1]})", false, R"({"pPin":"it's","x":["'",1]})"},
        {R"({"a":"\"'\\"})", false, R"({"a":"\"'\\"})"},
        {R"({"a":"x','b':'y"})", false, R"({"a":"x','b':'y"})"},
        {"{'method':'C_Finalize','params':{}}", true, R"({"method":"C_Finalize","params":{}})"},
        {R"({"a":'b',"c":"d"})", true, R"({"a":"b","c":"d"})"},
        // After the document: read as a quote that opens a string the text never finishes.
        {"{\"a\":1} '", true, R"({"a":1})"},
        {R"({"a":"\\"} ')", true, R"({"a":"\\"})"},
        {"{\"a\":1}x", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_single_quoted(c.text), c.single_quoted);
        json_scoped_value node;
        stdout_capture captured;
        json_error parsed = node.set_json(c.text);
        captured.take();
        // An empty expected text marks a case that must fail, so success and a non-empty
        // expectation must agree.
        EXPECT_EQ(parsed == JSON_OK, *c.formatted != '\0');
        if (parsed == JSON_OK) {
            EXPECT_EQ(node.format(), c.formatted);
        }
    }
}

TEST(json_value, malformed_text_prints_the_parser_message)
{
    json_scoped_value node;
    stdout_capture captured;
    EXPECT_EQ(node.set_text("{'a' 1}"), JSON_MALFORMED_DOCUMENT);
    // The parser reports a missing colon by printing this message to standard output.
    EXPECT_EQ(captured.take(), "state 5: defaulted\n");
}

TEST(json_value, format_form_fills_in_arguments_after_converting_quotes)
{
    json_scoped_value reply;
    // The quotes in the format are converted before the arguments are inserted, so the arguments
    // themselves are not converted.
    ASSERT_EQ(reply.set_text("{'result': %d ,'phSession':%d}", 0, 7), JSON_OK);
    EXPECT_EQ(reply.format(), R"({"result":0,"phSession":7})");

    // Arguments are inserted as they are: their single quotes stay.
    json_scoped_value name;
    ASSERT_EQ(name.set_text("{'result':%d,'name':'%s'}", -3, "O'Brien"), JSON_OK);
    EXPECT_EQ(name.format(), R"({"result":-3,"name":"O'Brien"})");

    // A double quote inside an argument ends the string early.
    json_scoped_value broken;
    stdout_capture captured;
    // The argument makes the text {"result":-1,"error":"say "hi""}: the string closes after "say
    // ", the 'h' after it is refused, and the members read so far stay in the node.
    EXPECT_EQ(broken.set_text("{'result':%d,'error':'%s'}", -1, "say \"hi\""), JSON_MALFORMED_DOCUMENT);
    EXPECT_EQ(captured.take(), "state 3: defaulted\n");
    EXPECT_EQ(broken.format(), R"({"result":-1,"error":"say "})");
}

struct cut_case {
    size_t length;  // of the whole text
    json_error result;
};

TEST(json_value, texts_are_cut_after_40959_characters)
{
    const cut_case cases[] = {{40959, JSON_OK}, {40960, JSON_INCOMPLETE_DOCUMENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string head = "{'k':'";
        const std::string tail = "'}";
        // With length 40960 the filler is 40960 - 6 - 2 = 40952 x's; the cut drops only the final
        // '}', so the string still closes but the object does not.
        const std::string filler(c.length - head.size() - tail.size(), 'x');

        json_scoped_value literal;
        EXPECT_EQ(literal.set_text((head + filler + tail).c_str()), c.result);
        json_scoped_value formatted;
        EXPECT_EQ(formatted.set_text((head + "%s" + tail).c_str(), filler.c_str()), c.result);

        if (c.result == JSON_OK) {
            EXPECT_EQ(std::string(literal.find_val_str("k")), filler);
            EXPECT_EQ(std::string(formatted.find_val_str("k")), filler);
        } else {
            // The cut took the closing brace: the members read so far are held.
            EXPECT_EQ(literal.format(), "{\"k\":\"" + filler + "\"}");
        }
    }
}

TEST(json_value, integer_readers_give_their_defaults)
{
    json_scoped_value node;
    // A label is matched by prefix, so "slot" finds slotID. String values are read from their
    // leading number, so "12abc" gives 12 and " -7" gives -7. 4294967297 is 2^32 + 1 and reads as
    // 1, its value modulo 2^32; 2.9 reads as 2; true, arrays, objects, null and missing labels
    // give 0.
    ASSERT_EQ(node.set_text(R"({"slotID":1,"str42":"42","abc":"abc","t":true,"neg":-1,"mixed":"12abc",)"
                            R"("spaced":" -7","big":4294967297,"frac":2.9,"arr":[1],"obj":{"slotID":5},"nul":null})"),
              JSON_OK);
    const struct {
        const char* key;
        int expected;
    } cases[] = {
        {"slotID", 1}, {"slot", 1},  {"str42", 42}, {"abc", 0}, {"t", 0},      {"neg", -1},   {"mixed", 12},
        {"spaced", -7}, {"big", 1},  {"frac", 2},   {"arr", 0}, {"obj", 0},    {"nul", 0},    {"missing", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node.find_val_int(c.key), c.expected) << c.key;

    // -1 read as a pointer has every bit set, which is UINTPTR_MAX.
    EXPECT_EQ(node.find_val_void("neg"), reinterpret_cast<void*>(UINTPTR_MAX));
    EXPECT_EQ(node.find_val_void("slotID"), reinterpret_cast<void*>(1));
    EXPECT_EQ(node.find_val_void("missing"), nullptr);

    EXPECT_EQ(node.find_first_val("frac")->get_int(), 2);
    EXPECT_EQ(node.get_int(), 0);  // an object has no text
}

TEST(json_value, text_readers_give_stored_text_or_the_empty_text)
{
    json_scoped_value node;
    // The first member whose label starts with the key wins. Stored escapes come back unchanged,
    // and numbers, true and missing labels all give an empty text, never null.
    ASSERT_EQ(node.set_text(R"({"pPinLen":"4","pPin":"1234","num5":5,"esc":"a\"b","t":true,"empty":""})"),
              JSON_OK);
    const struct {
        const char* key;
        const char* expected;
    } cases[] = {
        {"pPin", "4"},  // a prefix match: pPinLen comes first
        {"pPinL", "4"}, {"esc", "a\\\"b"}, {"num5", ""}, {"t", ""}, {"empty", ""}, {"missing", ""},
    };
    for (const auto& c : cases) {
        const char* text = node.find_val_str(c.key);
        ASSERT_NE(text, nullptr) << c.key;
        EXPECT_STREQ(text, c.expected) << c.key;
    }
    EXPECT_STREQ(node.get_text(), "");
    // get_text on the number node itself gives its text, unlike find_val_str, which gives "" for a
    // number.
    EXPECT_STREQ(node.find_first_val("num5")->get_text(), "5");
    // "num" matches num5 by prefix; get_val_str on a label whose value is a number gives "".
    EXPECT_STREQ(node.find_first_label("num")->get_val_str(), "");
    EXPECT_STREQ(node.find_first_label("esc")->get_val_str(), "a\\\"b");
}

TEST(json_value, searches_on_anything_but_an_object_find_nothing)
{
    json_scoped_value array;
    ASSERT_EQ(array.set_text("[{'a':1}]"), JSON_OK);
    // The root is an array, so even though its element holds "a", every lookup gives its default.
    EXPECT_EQ(array.find_first_label("a"), nullptr);
    EXPECT_EQ(array.find_first_val("a"), nullptr);
    EXPECT_EQ(array.find_val_int("a"), 0);
    EXPECT_STREQ(array.find_val_str("a"), "");
    EXPECT_EQ(array.find_val_void("a"), nullptr);

    // Only the object's own members are searched.
    json_scoped_value nested;
    ASSERT_EQ(nested.set_text("{'outer':{'inner':3}}"), JSON_OK);
    EXPECT_EQ(nested.find_first_val("inner"), nullptr);
    EXPECT_EQ(nested.find_first_val("outer")->find_val_int("inner"), 3);
}

TEST(json_value, value_is_null_for_a_null_value_or_no_value)
{
    json_scoped_value node;
    // value_is_null is asked of the label nodes, which tells apart a null value from 0 and from an
    // empty string.
    ASSERT_EQ(node.set_text("{'n':null,'z':0,'s':'','o':{}}"), JSON_OK);
    EXPECT_TRUE(node.find_first_label("n")->value_is_null());
    EXPECT_FALSE(node.find_first_label("z")->value_is_null());
    EXPECT_FALSE(node.find_first_label("s")->value_is_null());
    EXPECT_TRUE(node.find_first_val("o")->value_is_null());  // an empty object has no child
    json_value fresh;
    EXPECT_TRUE(fresh.value_is_null());
}

TEST(json_value, free_all_releases_the_tree_and_the_node_takes_a_new_one)
{
    // A node that never held a tree stays empty after free_all.
    json_value never_filled;
    never_filled.free_all();
    EXPECT_TRUE(holds_nothing(never_filled));

    // The constructor parses the text just as set_text does.
    json_value node("{'a':[1,{'b':2}],'c':'x'}");
    EXPECT_EQ(node.format(), R"({"a":[1,{"b":2}],"c":"x"})");
    node.free_all();
    EXPECT_TRUE(holds_nothing(node));
    EXPECT_EQ(node.type, JSON_OBJECT);  // the type stays

    ASSERT_EQ(node.set_text("['fresh']"), JSON_OK);
    EXPECT_EQ(node.format(), R"(["fresh"])");
    // Plain json_value nodes are released by hand with free_all in these tests.
    node.free_all();
}

TEST(json_value, copy_and_assignment_are_shallow)
{
    json_scoped_value original;
    ASSERT_EQ(original.set_text("{'a':1}"), JSON_OK);

    json_value copied;
    // copy shares the child pointers instead of duplicating the tree, so both nodes format the
    // same members.
    copied.copy(&original);
    EXPECT_EQ(copied.type, JSON_OBJECT);
    EXPECT_EQ(copied.child, original.child);
    EXPECT_EQ(copied.format(), R"({"a":1})");

    json_value assigned;
    assigned.type = JSON_ARRAY;
    // Assignment copies the links but keeps the target's own type.
    assigned = original;
    EXPECT_EQ(assigned.type, JSON_ARRAY);  // the type is not copied
    EXPECT_EQ(assigned.child, original.child);
    EXPECT_EQ(assigned.child_end, original.child_end);
    // Only `original` releases the shared tree.
}

}  // namespace
