/*
 * Tests the growable rcstring text buffer, linking and unlinking of JSON tree nodes, the compact
 * tree writer, a UTF-8 checker and the text helpers for escaping, decoding, stripping and
 * formatting. Trees are built either by hand with json_new_* and json_insert_* or through
 * parse_json, and are checked through their child, child_end, next, previous and parent links and
 * through write_json's output. The last test triggers the assertions that guard the insert
 * functions.
 */
#include "json.h"
#include "json_test_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A null result becomes "(null)" because constructing std::string from a null pointer is
// undefined; the text is freed with std::free, so the tested function must hand over
// malloc-compatible memory.
std::string take_text(char* text)
{
    std::string copy(text != nullptr ? text : "(null)");
    std::free(text);
    return copy;
}

// ---------------------------------------------------------------------------
// rcstring

TEST(json_rcstring, grows_by_the_stated_steps_and_stays_terminated)
{
    // A buffer of capacity zero still holds a terminated empty text.
    rcs_ptr rcs(rcs_create(0));
    ASSERT_TRUE(rcs);
    EXPECT_EQ(rcs->max, 0u);
    EXPECT_STREQ(rcs->text, "");

    // A full buffer grows by three characters for a single character.
    ASSERT_EQ(rcs_catc(rcs.get(), 'a'), RS_OK);
    // Appending 'a' to a full buffer of capacity 0 gives capacity 3; 'b' and 'c' fit, and 'd' at
    // length 3 grows it to 6.
    EXPECT_EQ(rcs->max, 3u);
    ASSERT_EQ(rcs_catc(rcs.get(), 'b'), RS_OK);
    ASSERT_EQ(rcs_catc(rcs.get(), 'c'), RS_OK);
    EXPECT_EQ(rcs->max, 3u);
    ASSERT_EQ(rcs_catc(rcs.get(), 'd'), RS_OK);
    EXPECT_EQ(rcs->max, 6u);
    EXPECT_STREQ(rcs->text, "abcd");

    // A run of characters that does not fit grows to exactly the need plus five.
    ASSERT_EQ(rcs_catcs(rcs.get(), "efghijk", 3), RS_OK);
    // Only the first 3 of "efghijk" are appended; length 4 plus 3 needs 7 characters, and 7 + 5
    // gives the capacity 12.
    EXPECT_EQ(rcs->max, 12u);
    EXPECT_STREQ(rcs->text, "abcdefg");
    // Length 7 plus 2 is 9, which fits in 12, so the capacity stays.
    ASSERT_EQ(rcs_catcs(rcs.get(), "hi", 2), RS_OK);
    EXPECT_EQ(rcs->max, 12u);
    EXPECT_EQ(rcs_length(rcs.get()), 9u);

    // A length past the end of the source appends only up to its terminator.
    ASSERT_EQ(rcs_catcs(rcs.get(), "j", 100), RS_OK);
    EXPECT_STREQ(rcs->text, "abcdefghij");
    EXPECT_EQ(rcs_length(rcs.get()), 10u);
}

TEST(json_rcstring, resize_cuts_and_unwrap_hands_over_the_text)
{
    // Capacity 5 is too small for "hello world", so the append grows the buffer; rcs_resize then
    // sets both capacity and text back to 5.
    rcstring* rcs = rcs_create(5);
    ASSERT_NE(rcs, nullptr);
    ASSERT_EQ(rcs_catcs(rcs, "hello world", 11), RS_OK);
    ASSERT_EQ(rcs_resize(rcs, 5), RS_OK);
    EXPECT_EQ(rcs->max, 5u);
    EXPECT_STREQ(rcs->text, "hello");
    EXPECT_EQ(rcs_length(rcs), 5u);
    ASSERT_EQ(rcs_catc(rcs, '!'), RS_OK);
    // take_text frees what rcs_unwrap returns, so after unwrapping the text belongs to the caller.
    EXPECT_EQ(take_text(rcs_unwrap(rcs)), "hello!");

    rcstring* none = nullptr;
    rcs_free(&none);  // allowed, does nothing
    rcstring* some = rcs_create(1);
    // rcs_free also sets the caller's pointer to null, which the next line checks.
    rcs_free(&some);
    EXPECT_EQ(some, nullptr);
}

// ---------------------------------------------------------------------------
// Linking nodes

struct insert_case {
    json_value_type parent;
    json_value_type child;
    bool child_has_children;
    json_error expected;
};

TEST(json_tree, insert_child_follows_the_tree_rules)
{
    // As these cases show, an object takes only a string label that has no value yet; an array
    // takes values, but not a string that already holds a child; a string takes one value of any
    // type; number, true and null take nothing; an unknown type is refused.
    const insert_case cases[] = {
        {JSON_OBJECT, JSON_STRING, false, JSON_OK},
        {JSON_OBJECT, JSON_NUMBER, false, JSON_BAD_TREE_STRUCTURE},
        {JSON_OBJECT, JSON_OBJECT, false, JSON_BAD_TREE_STRUCTURE},
        {JSON_ARRAY, JSON_STRING, false, JSON_OK},
        {JSON_ARRAY, JSON_STRING, true, JSON_BAD_TREE_STRUCTURE},  // a label with its value
        {JSON_ARRAY, JSON_OBJECT, true, JSON_OK},
        {JSON_ARRAY, JSON_ARRAY, true, JSON_OK},
        {JSON_ARRAY, static_cast<json_value_type>(42), false, JSON_BAD_TREE_STRUCTURE},
        {JSON_STRING, JSON_NUMBER, false, JSON_OK},
        {JSON_STRING, JSON_NULL, false, JSON_OK},
        {JSON_STRING, JSON_ARRAY, false, JSON_OK},
        {JSON_NUMBER, JSON_NUMBER, false, JSON_BAD_TREE_STRUCTURE},
        {JSON_TRUE, JSON_ARRAY, false, JSON_BAD_TREE_STRUCTURE},
        {JSON_NULL, JSON_STRING, false, JSON_BAD_TREE_STRUCTURE},
    };
    for (const auto& c : cases) {
        json_tree_ptr parent(json_new_value(c.parent));
        json_tree_ptr child(json_new_value(c.child));
        // A child "with children" is built to suit its type: an object gets a label "k" holding
        // null, and a string or an array gets the number 1.
        if (c.child_has_children) {
            json_t* grandchild = c.child == JSON_OBJECT ? json_new_string("k") : json_new_number("1");
            if (c.child == JSON_OBJECT) {
                ASSERT_EQ(json_insert_child(grandchild, json_new_null()), JSON_OK);
            }
            ASSERT_EQ(json_insert_child(child.get(), grandchild), JSON_OK);
        }
        // The types are printed as their enumeration numbers in any failure message.
        SCOPED_TRACE(testing::Message() << "parent " << c.parent << ", child " << c.child);
        json_error result = json_insert_child(parent.get(), child.get());
        EXPECT_EQ(result, c.expected);
        if (result == JSON_OK) {
            EXPECT_EQ(parent->child, child.get());
            EXPECT_EQ(parent->child_end, child.get());
            EXPECT_EQ(child->parent, parent.get());
            child.release();  // the parent owns it now
        } else {
            // On failure nothing is linked, so both wrappers still own their nodes and release
            // them separately.
            EXPECT_EQ(parent->child, nullptr);
            EXPECT_EQ(child->parent, nullptr);
        }
    }
}

TEST(json_tree, siblings_are_linked_in_insertion_order)
{
    // Children form a doubly linked list whose ends are the parent's child and child_end; each
    // insertion appends at child_end.
    json_tree_ptr array(json_new_array());
    json_t* first = json_new_number("1");
    json_t* second = json_new_true();
    json_t* third = json_new_string("x");
    for (json_t* element : {first, second, third})
        ASSERT_EQ(json_insert_child(array.get(), element), JSON_OK);

    EXPECT_EQ(array->child, first);
    EXPECT_EQ(array->child_end, third);
    EXPECT_EQ(first->previous, nullptr);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->previous, first);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->previous, second);
    EXPECT_EQ(third->next, nullptr);
    EXPECT_EQ(write_json(array.get()), R"([1,true,"x"])");
}

TEST(json_tree, insert_pair_adds_a_labelled_member_or_leaves_the_value_to_the_caller)
{
    json_tree_ptr object(json_new_object());
    // The pair call creates the label node and hangs the given value under it.
    ASSERT_EQ(json_insert_pair_into_object(object.get(), "a", json_new_number("1")), JSON_OK);
    ASSERT_EQ(json_insert_pair_into_object(object.get(), "b", json_new_array()), JSON_OK);
    EXPECT_EQ(write_json(object.get()), R"({"a":1,"b":[]})");

    // A string that already holds a value cannot become a member's value.
    json_tree_ptr holder(json_new_string("s"));
    ASSERT_EQ(json_insert_child(holder.get(), json_new_number("2")), JSON_OK);
    // The refused value is not linked, so holder keeps ownership and the object's text is
    // unchanged.
    EXPECT_EQ(json_insert_pair_into_object(object.get(), "c", holder.get()), JSON_BAD_TREE_STRUCTURE);
    EXPECT_EQ(holder->parent, nullptr);
    EXPECT_EQ(write_json(object.get()), R"({"a":1,"b":[]})");
}

// ---------------------------------------------------------------------------
// Releasing nodes

TEST(json_tree, releasing_the_only_member_empties_the_object_for_new_members)
{
    json_tree_ptr object(json_new_object());
    ASSERT_EQ(json_insert_pair_into_object(object.get(), "a", json_new_array()), JSON_OK);
    json_t* label = object->child;
    // label->child is the array that the pair call put under the label.
    ASSERT_EQ(json_insert_child(label->child, json_new_number("1")), JSON_OK);

    // Releasing the label also releases the array and the number under it, unlinks it from the
    // object and nulls the caller's pointer.
    json_free_value(&label);
    EXPECT_EQ(label, nullptr);
    EXPECT_EQ(object->child, nullptr);
    EXPECT_EQ(object->child_end, nullptr);

    // With child and child_end both null, the object takes a new first member as though it had
    // never held one.
    ASSERT_EQ(json_insert_pair_into_object(object.get(), "b", json_new_false()), JSON_OK);
    EXPECT_EQ(write_json(object.get()), R"({"b":false})");
}

struct release_case {
    int position;  // index of the element released from [1,2,3]
    const char* remaining;
};

TEST(json_tree, releasing_an_element_joins_its_neighbours)
{
    // Releasing the first, the middle and the last element exercises each way of joining the list.
    const release_case cases[] = {{0, "[2,3]"}, {1, "[1,3]"}, {2, "[1,2]"}};
    for (const auto& c : cases) {
        json_parsed parsed = parse_json("[1,2,3]");
        ASSERT_EQ(parsed.result, JSON_OK);
        json_t* element = parsed.tree->child;
        for (int i = 0; i < c.position; ++i)
            element = element->next;
        json_free_value(&element);
        EXPECT_EQ(write_json(parsed.tree.get()), c.remaining);
        // Exactly two elements remain, so the ends must point at each other and the outer links
        // must be null.
        EXPECT_EQ(parsed.tree->child->previous, nullptr);
        EXPECT_EQ(parsed.tree->child_end->next, nullptr);
        EXPECT_EQ(parsed.tree->child->next, parsed.tree->child_end);
        EXPECT_EQ(parsed.tree->child_end->previous, parsed.tree->child);
    }
}

// ---------------------------------------------------------------------------
// Compact writer

struct write_case {
    const char* document;
    const char* written;
};

TEST(json_writer, writes_parsed_documents_compactly_and_texts_as_stored)
{
    const write_case cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"[[],{}]", "[[],{}]"},
        {R"({"a": [1, 2.5e3, "x\"y"], "b": null})", R"({"a":[1,2.5e3,"x\"y"],"b":null})"},
        {"[true,false,null,-0.5e+3]", "[true,false,null,-0.5e+3]"},
        {"{ \"k\" :\t{ \"n\" : { } } ,\n \"e\" : [ ] }", R"({"k":{"n":{}},"e":[]})"},
        {R"({"s":"\u00e9\n\\"})", R"({"s":"\u00e9\n\\"})"},
    };
    for (const auto& c : cases) {
        json_parsed parsed = parse_json(c.document);
        ASSERT_EQ(parsed.result, JSON_OK) << c.document;
        EXPECT_EQ(write_json(parsed.tree.get()), c.written);
    }
}

// Whatever bytes a tree holds (a token's label, say), the written text is valid UTF-8.
TEST(json_writer, bytes_that_are_not_utf8_are_written_as_escapes)
{
    const write_case cases[] = {
        {"{\"label\":\"sign\xE9r\"}", R"({"label":"sign\u00e9r"})"},
        {"[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\"]", "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\"]"},
        {"{\"\xFF\":\"\xC3\"}", R"({"\u00ff":"\u00c3"})"},
    };
    for (const auto& c : cases) {
        json_parsed parsed = parse_json(c.document);
        ASSERT_EQ(parsed.result, JSON_OK) << c.document;
        EXPECT_EQ(write_json(parsed.tree.get()), c.written);
    }
}

TEST(json_text, utf8_sequence_length_accepts_only_well_formed_sequences)
{
    const struct {
        const char* bytes;
        size_t length;
    } cases[] = {
        {"a", 1},
        {"\xC3\xA9", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x94\x91", 4},
        {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last code point
        {"\xE9", 0},                // Latin-1 e acute
        {"\xE9t", 0},
        {"\x80", 0},                // a continuation byte alone
        {"\xC0\x80", 0},            // overlong NUL
        {"\xE0\x80\x80", 0},        // overlong
        {"\xED\xA0\x80", 0},        // a surrogate
        {"\xF4\x90\x80\x80", 0},    // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xE2\x82", 0},            // cut short
    };
    // strlen gives the available length, so "\xE2\x82" offers only two of the three bytes the lead
    // byte asks for, and "\xE9t" offers a 't' where a continuation byte must be.
    for (const auto& c : cases)
        EXPECT_EQ(json_utf8_sequence_length(reinterpret_cast<const unsigned char*>(c.bytes), std::strlen(c.bytes)),
                  c.length)
            << c.bytes;
}

TEST(json_writer, a_member_subtree_is_written_as_name_and_value)
{
    json_parsed parsed = parse_json(R"({"a":1,"b":{"c":[2]},"d":3})");
    ASSERT_EQ(parsed.result, JSON_OK);
    // The second member's label node; writing a label writes its name, a colon and its value,
    // while writing the label's child writes the value alone.
    json_t* second_label = parsed.tree->child->next;
    EXPECT_EQ(write_json(second_label), R"("b":{"c":[2]})");
    EXPECT_EQ(write_json(second_label->child), R"({"c":[2]})");
    EXPECT_EQ(write_json(parsed.tree->child_end->child), "3");
}

TEST(json_writer, a_label_without_value_fails_and_leaves_the_output_untouched)
{
    // text points at a local array, so the checks can prove that a failing call does not assign
    // the output pointer.
    char untouched[] = "untouched";
    char* text = untouched;

    json_tree_ptr object(json_new_object());
    ASSERT_EQ(json_insert_child(object.get(), json_new_string("a")), JSON_OK);
    EXPECT_EQ(json_tree_to_string(object.get(), &text), JSON_BAD_TREE_STRUCTURE);
    EXPECT_EQ(text, untouched);

    json_tree_ptr lone_string(json_new_string("x"));
    // A string at the root counts as a label and needs a value under it, so it fails as well.
    EXPECT_EQ(json_tree_to_string(lone_string.get(), &text), JSON_BAD_TREE_STRUCTURE);
    EXPECT_EQ(text, untouched);

    // In an array a string is a value and needs nothing under it.
    json_tree_ptr array(json_new_array());
    ASSERT_EQ(json_insert_child(array.get(), json_new_string("x")), JSON_OK);
    EXPECT_EQ(write_json(array.get()), R"(["x"])");
}

TEST(json_writer, a_node_of_unknown_type_fails)
{
    char untouched[] = "untouched";
    char* text = untouched;
    json_tree_ptr array(json_new_array());
    json_t* odd = json_new_null();
    ASSERT_EQ(json_insert_child(array.get(), odd), JSON_OK);
    // The type is changed after linking, because json_insert_child refuses an unknown type; this
    // is the only way to reach the writer's unknown-type failure.
    odd->type = static_cast<json_value_type>(42);
    EXPECT_EQ(json_tree_to_string(array.get(), &text), JSON_UNKNOWN_PROBLEM);
    EXPECT_EQ(text, untouched);
}

// ---------------------------------------------------------------------------
// Text utilities

struct text_case {
    const char* input;
    const char* output;
};

TEST(json_text, escape_maps_each_byte)
{
    const text_case cases[] = {
        {"plain", "plain"},
        {"a\\b\"c/d", "a\\\\b\\\"c\\/d"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x01\xC3\xA9", "\\u0001\xC3\xA9"},
        {"\x1F\x7F ", "\\u001f\x7F "},
        {"", ""},
    };
    for (const auto& c : cases) {
        // json_escape takes a non-const char*, so the literal is copied into a writable buffer
        // first.
        std::string input(c.input);
        EXPECT_EQ(take_text(json_escape(input.data())), c.output) << c.input;
    }
}

struct decode_case {
    const char* stored;  // the string's text as the parser keeps it
    json_string_fault fault;
    std::string bytes;   // what it stands for (up to the fault)
};

TEST(json_text, decode_string_gives_the_bytes_each_escape_stands_for)
{
    using fault = json_string_fault;
    const decode_case cases[] = {
        {"plain 123456", fault::none, "plain 123456"},
        {"", fault::none, ""},
        {R"(a\"b\\c\/d)", fault::none, "a\"b\\c/d"},
        {R"(\b\f\n\r\t)", fault::none, "\b\f\n\r\t"},
        {R"(\u0027\u0041\u00e9\u00C9)", fault::none, "'A\xC3\xA9\xC3\x89"},
        {R"(\u20ac\uFFFF)", fault::none, "\xE2\x82\xAC\xEF\xBF\xBF"},
        {R"(\ud83d\ude00 \uDBFF\uDFFF)", fault::none, "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"caf\xC3\xA9 \\\\u0041", fault::none, "caf\xC3\xA9 \\u0041"},  // raw bytes, an escaped backslash
        {R"(a\u0000b)", fault::none, std::string("a\0b", 3)},
        {R"(ab\x)", fault::bad_escape, "ab"},
        {R"(ab\')", fault::bad_escape, "ab"},
        {"ab\\", fault::bad_escape, "ab"},
        {R"(\u12)", fault::bad_escape, ""},
        {R"(\u12g4)", fault::bad_escape, ""},
        {R"(x\ud83d)", fault::lone_surrogate, "x"},
        {R"(\ud83dx)", fault::lone_surrogate, ""},
        {R"(\ud83d\u0041)", fault::lone_surrogate, ""},
        {R"(\ud83d\ud83d\ude00)", fault::lone_surrogate, ""},
        {R"(\ude00\ud83d)", fault::lone_surrogate, ""},
        {R"(\ud83d\n)", fault::lone_surrogate, ""},
    };
    for (const auto& c : cases) {
        // The starting text shows that json_decode_string replaces the output instead of appending
        // to it.
        std::string bytes = "left over";
        EXPECT_EQ(json_decode_string(c.stored, bytes), c.fault) << c.stored;
        EXPECT_EQ(bytes, c.bytes) << c.stored;
    }
}

// What json_escape writes, decoded, is what was escaped.
TEST(json_text, decode_string_undoes_escape)
{
    std::string all;
    // Byte 0 is left out, because json_escape reads a terminated text.
    for (int byte = 1; byte < 256; ++byte)
        all += static_cast<char>(byte);
    std::string decoded;
    ASSERT_EQ(json_decode_string(take_text(json_escape(all.data())).c_str(), decoded), json_string_fault::none);
    EXPECT_EQ(decoded, all);
}

TEST(json_text, strip_white_spaces_keeps_string_literals)
{
    // Space, tab, CR and LF outside string literals are removed in place. An escaped quote does
    // not close a literal, and an unterminated literal is kept to the end.
    const text_case cases[] = {
        {"{ \"a b\" : 1 }", "{\"a b\":1}"},
        {"[ 1 ,\t2 ,\r\n3 ]", "[1,2,3]"},
        {"{\"q\\\" x\" : 1}", "{\"q\\\" x\":1}"},
        // An escaped backslash ends the escape: the quote after it closes the literal.
        {"{\"a\":\"x\\\\\" , \"b\" : 1}", "{\"a\":\"x\\\\\",\"b\":1}"},
        {"\"open  literal", "\"open  literal"},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        std::string text(c.input);
        json_strip_white_spaces(text.data());
        EXPECT_STREQ(text.c_str(), c.output) << c.input;
    }
}

TEST(json_text, format_string_lays_out_with_line_breaks_and_tabs)
{
    // As the expected texts show, an opening brace is followed at once by tabs for the new depth,
    // with no line break; a comma outside a literal adds a line break and tabs; a colon gets one
    // space; a closing brace gets a line break before it. Characters inside literals, including ,
    // : { }, are copied unchanged.
    const text_case cases[] = {
        {R"({"a":1,"b":{"c":[1,2]}})", "{\t\"a\": 1,\n\t\"b\": {\t\t\"c\": [1,\n\t\t2]\n\t}\n}"},
        {"{ \"k, :{}\" : 1 }", "{\t\"k, :{}\": 1\n}"},
        {R"({"e":"x\"}"})", "{\t\"e\": \"x\\\"}\"\n}"},
        {"}}{", "\n}\n}{\t"},
        {"\"cut\\", "\"cut\\"},
    };
    for (const auto& c : cases) {
        std::string input(c.input);
        EXPECT_EQ(take_text(json_format_string(input.data())), c.output) << c.input;
    }
}

// ---------------------------------------------------------------------------
// Preconditions

TEST(json_tree_death, violated_preconditions_stop_the_process_with_their_text)
{
    // The threadsafe style re-runs the test binary for each death test rather than forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    json_tree_ptr array(json_new_array());
    // Inserting a node under itself must trip the assertion rather than create a loop.
    EXPECT_DEATH(json_insert_child(array.get(), array.get()), "parent != child");
    EXPECT_DEATH(json_insert_pair_into_object(array.get(), "a", json_new_null()), "parent->type == JSON_OBJECT");
    EXPECT_DEATH(json_insert_child(nullptr, array.get()), "parent != NULL");
}

}  // namespace
