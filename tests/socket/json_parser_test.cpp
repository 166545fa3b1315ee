#include "json.h"
#include "json_test_tree.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


struct document_case {
    const char* text;
    json_error result;
    const char* held;     // the tree held afterwards, written back; nullptr: none
    const char* printed;  // what the parser printed
};

TEST(json_parser, parse_document_results_trees_and_messages)
{
    const document_case cases[] = {
        // Accepted
        {R"({"a":1})", JSON_OK, R"({"a":1})", ""},
        {" { \"a\" :\t1 \r\n} ", JSON_OK, R"({"a":1})", ""},
        {"[1,2]", JSON_OK, "[1,2]", ""},
        {"[1,]", JSON_OK, "[1]", ""},
        {"{\"a\":1}\n", JSON_OK, R"({"a":1})", ""},
        {R"({"a":1} 5)", JSON_OK, R"({"a":1})", ""},  // a token cut by the end reads as more text
        {R"({"a":1,"a":2})", JSON_OK, R"({"a":1,"a":2})", ""},
        {R"([{"a":[]},[[null]],"s",true,false])", JSON_OK, R"([{"a":[]},[[null]],"s",true,false])", ""},
        // Incomplete: the partial subtree at the cursor is handed over
        {"", JSON_INCOMPLETE_DOCUMENT, nullptr, ""},
        {"{", JSON_INCOMPLETE_DOCUMENT, nullptr, ""},
        {R"({"a":1,)", JSON_INCOMPLETE_DOCUMENT, R"({"a":1})", ""},
        {"[1,2,", JSON_INCOMPLETE_DOCUMENT, "[1,2]", ""},
        {R"({"a":[1,2 )", JSON_INCOMPLETE_DOCUMENT, "[1,2]", ""},
        // A number that ends the text is not finished: it does not enter the tree.
        {R"({"a":[1,2)", JSON_INCOMPLETE_DOCUMENT, "[1]", ""},
        {R"({"a":1)", JSON_INCOMPLETE_DOCUMENT, "error 8", ""},  // the label "a"
        {R"({"a":1,"b":{"c":tr)", JSON_INCOMPLETE_DOCUMENT, "error 8", ""},  // the label "c"
        {R"({"a":1,"b":{"c":2,"d)", JSON_INCOMPLETE_DOCUMENT, R"({"c":2})", ""},
        {R"({"a":"unterminated)", JSON_INCOMPLETE_DOCUMENT, "error 8", ""},  // the label, no value yet
        // Malformed
        {"   ", JSON_MALFORMED_DOCUMENT, nullptr, "state 0: defaulted\n"},
        {"123", JSON_MALFORMED_DOCUMENT, nullptr, "state 0: defaulted\n"},
        {R"("abc")", JSON_MALFORMED_DOCUMENT, nullptr, "state 0: defaulted\n"},
        {"{'a':1}", JSON_MALFORMED_DOCUMENT, "{}", "state 2: defaulted\n"},
        {R"({"a":1,})", JSON_MALFORMED_DOCUMENT, R"({"a":1})", "state 4: defaulted\n"},
        {"[,1]", JSON_MALFORMED_DOCUMENT, "[]", "state 8: defaulted\n"},
        {R"({"a" 1})", JSON_MALFORMED_DOCUMENT, "error 8", "state 5: defaulted\n"},
        {R"({"a":})", JSON_MALFORMED_DOCUMENT, "error 8", "state 6: defaulted\n"},
        {R"({"a":1 "b":2})", JSON_MALFORMED_DOCUMENT, R"({"a":1})", "state 3: defaulted\n"},
        {"[1 2]", JSON_MALFORMED_DOCUMENT, "[1]", "state 9: defaulted\n"},
        {R"({"s":"\x"})", JSON_MALFORMED_DOCUMENT, "error 8", "state 6: defaulted\n"},
        {R"({"n":01})", JSON_MALFORMED_DOCUMENT, "error 8", "state 6: defaulted\n"},
        {R"({"n":1.})", JSON_MALFORMED_DOCUMENT, "error 8", "state 6: defaulted\n"},
        {R"({"n":+1})", JSON_MALFORMED_DOCUMENT, "error 8", "state 6: defaulted\n"},
        {"[.5]", JSON_MALFORMED_DOCUMENT, "[]", "state 8: defaulted\n"},
        {"[1e]", JSON_MALFORMED_DOCUMENT, "[]", "state 8: defaulted\n"},
        {"[nul]", JSON_MALFORMED_DOCUMENT, "[]", "state 8: defaulted\n"},
        {"[truex]", JSON_MALFORMED_DOCUMENT, "[true]", "state 9: defaulted\n"},
        {"[1}", JSON_MALFORMED_DOCUMENT, "[1]", "state 9: defaulted\n"},
        // Anything but white space after the document: the whole document, nothing printed
        {R"({"a":1}x)", JSON_MALFORMED_DOCUMENT, R"({"a":1})", ""},
        {R"({"a":1}{})", JSON_MALFORMED_DOCUMENT, R"({"a":1})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        stdout_capture captured;
        json_parsed parsed = parse_json(c.text);
        EXPECT_EQ(captured.take(), c.printed);
        EXPECT_EQ(parsed.result, c.result);
        if (c.held == nullptr) {
            EXPECT_EQ(parsed.tree, nullptr);
            continue;
        }
        ASSERT_NE(parsed.tree, nullptr);
        EXPECT_EQ(parsed.tree->parent, nullptr);
        EXPECT_EQ(parsed.tree->previous, nullptr);
        EXPECT_EQ(parsed.tree->next, nullptr);
        EXPECT_EQ(write_json(parsed.tree.get()), c.held);
    }
}

TEST(json_parser, the_tree_follows_the_document)
{
    json_parsed parsed = parse_json(R"({"a":1,"b":[true,"x"]})");
    ASSERT_EQ(parsed.result, JSON_OK);
    json_t* object = parsed.tree.get();
    ASSERT_EQ(object->type, JSON_OBJECT);
    EXPECT_EQ(object->text, nullptr);

    json_t* a = object->child;
    ASSERT_EQ(a->type, JSON_STRING);
    EXPECT_STREQ(a->text, "a");
    EXPECT_EQ(a->parent, object);
    EXPECT_EQ(a->child, a->child_end);
    EXPECT_EQ(a->child->type, JSON_NUMBER);
    EXPECT_STREQ(a->child->text, "1");
    EXPECT_EQ(a->child->parent, a);

    json_t* b = a->next;
    EXPECT_EQ(b, object->child_end);
    EXPECT_STREQ(b->text, "b");
    json_t* array = b->child;
    ASSERT_EQ(array->type, JSON_ARRAY);
    EXPECT_EQ(array->child->type, JSON_TRUE);
    EXPECT_EQ(array->child->text, nullptr);
    EXPECT_EQ(array->child_end->type, JSON_STRING);
    EXPECT_STREQ(array->child_end->text, "x");
    EXPECT_EQ(array->child_end->parent, array);
}

struct token_text_case {
    const char* document;
    const char* text;  // the stored text of the only member's value
};

TEST(json_parser, string_and_number_texts_are_kept_exactly_as_written)
{
    const token_text_case cases[] = {
        {R"({"s":"a\"b\\c\u00e9"})", R"(a\"b\\c\u00e9)"},
        {R"({"s":"\u00E9\uAbCd\/\b\f\n\r\t"})", R"(\u00E9\uAbCd\/\b\f\n\r\t)"},
        {"{\"s\":\"line\nbreak\ttab\"}", "line\nbreak\ttab"},
        {"{\"s\":\"\xC3\xA9\x01\"}", "\xC3\xA9\x01"},
        {R"({"s":""})", ""},
        {R"({"n":-0.5E+10})", "-0.5E+10"},
        {R"({"n":0})", "0"},
        {R"({"n":-0.5e-3 })", "-0.5e-3"},
        {R"({"n":12e7})", "12e7"},
    };
    for (const auto& c : cases) {
        json_parsed parsed = parse_json(c.document);
        ASSERT_EQ(parsed.result, JSON_OK) << c.document;
        EXPECT_STREQ(parsed.tree->child->child->text, c.text) << c.document;
        EXPECT_EQ(parsed.tree->child->child->type, c.document[2] == 's' ? JSON_STRING : JSON_NUMBER);
    }
}

// Parses `pieces` one after the other with one record; returns the result of the
// last piece and the tree written back (or "" when none).
std::pair<json_error, std::string> parse_in_pieces(const std::vector<std::string>& pieces,
                                                   std::vector<json_error>* results = nullptr)
{
    json_parsing_info info;
    json_jpi_init(&info);
    json_error result = JSON_INCOMPLETE_DOCUMENT;
    for (std::string piece : pieces) {
        result = json_parse_fragment(&info, piece.data());
        if (results != nullptr)
            results->push_back(result);
        if (result != JSON_INCOMPLETE_DOCUMENT)
            break;
    }
    rcs_free(&info.lex_text);
    json_t* root = info.cursor;
    while (root != nullptr && root->parent != nullptr)
        root = root->parent;
    json_tree_ptr tree(root);
    return {result, tree ? write_json(tree.get()) : ""};
}

TEST(json_parser, a_document_split_anywhere_parses_to_the_same_tree)
{
    const std::string document =
        R"({"method":"C_Sign","params":{"data":"a\"b\\c\u00e9","n":[-12.5e+3,0,true,false,null,[]],"x":{}}})";
    const std::string expected = document;
    for (size_t cut = 1; cut < document.size(); ++cut) {
        std::vector<json_error> results;
        auto [result, written] = parse_in_pieces({document.substr(0, cut), document.substr(cut)}, &results);
        ASSERT_EQ(results.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(results[0], JSON_INCOMPLETE_DOCUMENT) << "cut at " << cut;
        EXPECT_EQ(result, JSON_WAITING_FOR_EOF) << "cut at " << cut;
        EXPECT_EQ(written, expected) << "cut at " << cut;
    }
}

TEST(json_parser, fragments_resume_tokens_over_several_pieces)
{
    // A number, an escape and a literal each spread over three pieces.
    auto [result, written] = parse_in_pieces({"[\"a\\u0", "0", "e9\",12", "3", "4.5,t", "r", "ue]"});
    EXPECT_EQ(result, JSON_WAITING_FOR_EOF);
    EXPECT_EQ(written, R"(["a\u00e9",1234.5,true])");

    // A number that ends the text waits for the character that ends it.
    std::vector<json_error> results;
    std::tie(result, written) = parse_in_pieces({"[1", "2", "]", "  ", ""}, &results);
    EXPECT_EQ(results, (std::vector<json_error>{JSON_INCOMPLETE_DOCUMENT, JSON_INCOMPLETE_DOCUMENT,
                                                JSON_WAITING_FOR_EOF}));
    EXPECT_EQ(written, "[12]");
}

TEST(json_parser, a_finished_document_waits_for_the_end_across_pieces)
{
    json_parsing_info info;
    json_jpi_init(&info);
    std::string pieces[] = {"[1]", " \n", "", "x"};
    EXPECT_EQ(json_parse_fragment(&info, pieces[0].data()), JSON_WAITING_FOR_EOF);
    EXPECT_EQ(json_parse_fragment(&info, pieces[1].data()), JSON_WAITING_FOR_EOF);
    EXPECT_EQ(json_parse_fragment(&info, pieces[2].data()), JSON_WAITING_FOR_EOF);
    EXPECT_EQ(json_parse_fragment(&info, pieces[3].data()), JSON_MALFORMED_DOCUMENT);
    json_free_value(&info.cursor);
}

TEST(json_parser, an_unknown_state_is_reported)
{
    json_parsing_info info;
    json_jpi_init(&info);
    info.state = 42;
    std::string text = "[1]";
    stdout_capture captured;
    EXPECT_EQ(json_parse_fragment(&info, text.data()), JSON_UNKNOWN_PROBLEM);
    EXPECT_EQ(captured.take(), "invalid parser state 42: defaulted\n");

    unsigned int lex_state = 42;
    rcstring* token = nullptr;
    char* p = nullptr;
    stdout_capture captured_2;
    EXPECT_EQ(lexer(text.data(), &p, &lex_state, &token), LEX_INVALID_CHARACTER);
    EXPECT_EQ(captured_2.take(), "*state missing: 42\n");
}

TEST(json_lexer, reads_one_token_per_call)
{
    std::string text = " {\"k\" : [-1.5e3,truex";
    char* p = nullptr;
    unsigned int state = 0;
    rcstring* token = nullptr;
    auto next = [&] { return lexer(text.data(), &p, &state, &token); };

    EXPECT_EQ(next(), LEX_BEGIN_OBJECT);
    EXPECT_EQ(next(), LEX_STRING);
    EXPECT_STREQ(token->text, "k");
    rcs_free(&token);
    EXPECT_EQ(next(), LEX_NAME_SEPARATOR);
    EXPECT_EQ(next(), LEX_BEGIN_ARRAY);
    EXPECT_EQ(next(), LEX_NUMBER);
    EXPECT_STREQ(token->text, "-1.5e3");
    rcs_free(&token);
    EXPECT_EQ(next(), LEX_VALUE_SEPARATOR);  // left by the number for this call
    EXPECT_EQ(next(), LEX_TRUE);             // a literal needs no delimiter
    EXPECT_EQ(next(), LEX_INVALID_CHARACTER);
    EXPECT_EQ(next(), LEX_MORE);
    EXPECT_EQ(p, nullptr);
}

TEST(json_find_first_label, matches_the_first_label_that_begins_with_the_key)
{
    json_parsed parsed = parse_json(R"({"params":{"inner":1},"pa":1,"id":2,"idx":3})");
    ASSERT_EQ(parsed.result, JSON_OK);
    json_t* object = parsed.tree.get();

    struct {
        const char* key;
        const char* found;  // nullptr: none
    } cases[] = {
        {"pa", "params"}, {"params", "params"}, {"", "params"}, {"id", "id"},
        {"idx", "idx"},   {"inner", nullptr},   {"x", nullptr}, {"paramsX", nullptr},
    };
    for (const auto& c : cases) {
        json_t* label = json_find_first_label(object, c.key);
        if (c.found == nullptr)
            EXPECT_EQ(label, nullptr) << c.key;
        else
            EXPECT_STREQ(label ? label->text : "(none)", c.found) << c.key;
    }

    json_parsed empty = parse_json("{}");
    EXPECT_EQ(json_find_first_label(empty.tree.get(), ""), nullptr);
}

TEST(json_parser_death, preconditions_are_checked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    json_t* held = json_new_array();
    std::string text = "[]";
    EXPECT_DEATH(json_parse_document(&held, text.data()), "\\*root == NULL");
    EXPECT_DEATH(json_find_first_label(held, "a"), "object->type == JSON_OBJECT");
    json_free_value(&held);
}

}  // namespace
