#include "pub_xmlmsg_t.h"

#include "stdout_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const sample = "<order id=\"7\"><item qty=\"2\">pen</item><item qty=\"40\">ink</item><total>42</total></order>";

std::string text_of(const pub_jsonmsg_t& msg)
{
    std::string text;
    msg.get(text);
    return text;
}

// ---------------------------------------------------------------------------------------------
// JSON

struct json_reset_case {
    const char* input;
    bool parsed;
    bool valid;
    const char* held;
};

class json_reset : public testing::TestWithParam<json_reset_case> {};

TEST_P(json_reset, holds_what_the_parser_built)
{
    const json_reset_case& c = GetParam();
    pub_jsonmsg_t msg;
    stdout_capture out;
    EXPECT_EQ(msg.reset(c.input), c.parsed);
    std::string log = out.take();
    EXPECT_EQ(log.find("pub_jsonmsg_t::pub_jsonmsg_t error : parse json error !!!") != std::string::npos, !c.parsed);
    EXPECT_EQ(msg.valid(), c.valid);
    EXPECT_EQ(text_of(msg), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    texts, json_reset,
    testing::Values(json_reset_case{"{ \"a\" : [ 1 , true ] }", true, true, "{\"a\":[1,true]}"},
                    json_reset_case{"HTTP/1.1 200 OK\n{\"a\":1}", true, true, "{\"a\":1}"},
                    json_reset_case{"[{\"b\":2}]", false, true, "{\"b\":2}"},
                    json_reset_case{"[1,2]", false, false, ""},
                    json_reset_case{"", false, false, ""},
                    json_reset_case{"{\"a\":1,}", false, true, "{\"a\":1}"}));

TEST(jsonmsg, a_null_text_is_refused_like_an_empty_one)
{
    pub_jsonmsg_t msg;
    EXPECT_FALSE(msg.reset(nullptr));
    EXPECT_FALSE(msg.valid());
}

TEST(jsonmsg, copy_to_gives_an_independent_copy_and_replaces_the_target)
{
    pub_jsonmsg_t source;
    pub_jsonmsg_t target;
    ASSERT_TRUE(source.reset("{\"k\":\"v\",\"n\":[1,{\"d\":null}]}"));
    ASSERT_TRUE(target.reset("{\"old\":1}"));
    EXPECT_TRUE(source.copy_to(target));
    source.reset("{\"changed\":true}");
    EXPECT_EQ(text_of(target), "{\"k\":\"v\",\"n\":[1,{\"d\":null}]}");
}

TEST(jsonmsg, copy_to_from_an_empty_wrapper_is_refused_and_leaves_the_target)
{
    pub_jsonmsg_t empty;
    pub_jsonmsg_t target;
    ASSERT_TRUE(target.reset("{\"keep\":1}"));
    EXPECT_FALSE(empty.copy_to(target));
    EXPECT_EQ(text_of(target), "{\"keep\":1}");
}

TEST(jsonmsg, clear_releases_the_document)
{
    pub_jsonmsg_t msg;
    ASSERT_TRUE(msg.reset("{\"a\":1}"));
    msg.clear();
    EXPECT_FALSE(msg.valid());
    EXPECT_EQ(text_of(msg), "");
}

// ---------------------------------------------------------------------------------------------
// XML

TEST(xmlmsg, get_indents_and_getline_prints_one_line_with_one_line_feed)
{
    pub_xmlmsg_t msg(sample);
    std::string text;
    EXPECT_STREQ(msg.get(text),
                 "<order id=\"7\">\n"
                 "    <item qty=\"2\">pen</item>\n"
                 "    <item qty=\"40\">ink</item>\n"
                 "    <total>42</total>\n"
                 "</order>\n");
    EXPECT_EQ(std::string(msg.getline(text)), std::string(sample) + "\n");
}

TEST(xmlmsg, a_declaration_and_comments_survive_printing)
{
    pub_xmlmsg_t msg("<?xml version=\"1.0\"?><!-- note --><a>x</a>");
    std::string text;
    EXPECT_STREQ(msg.getline(text), "<?xml version=\"1.0\"?><!-- note --><a>x</a>\n");
}

struct xml_parse_case {
    const char* input;
    bool valid;
};

class xml_parse : public testing::TestWithParam<xml_parse_case> {};

TEST_P(xml_parse, valid_reports_a_parse_error_with_its_description)
{
    const xml_parse_case& c = GetParam();
    stdout_capture out;
    pub_xmlmsg_t constructed(c.input);
    pub_xmlmsg_t reset;
    EXPECT_EQ(reset.reset(c.input), c.valid);
    EXPECT_EQ(constructed.valid(), c.valid);
    EXPECT_EQ(reset.valid(), c.valid);
    std::string log = out.take();
    EXPECT_EQ(log.find("pub_xmlmsg_t::pub_xmlmsg_t error : parse xml error :") != std::string::npos, !c.valid);
    EXPECT_EQ(log.find("pub_xmlmsg_t::valid error : parse xml error :") != std::string::npos, !c.valid);
}

INSTANTIATE_TEST_SUITE_P(texts, xml_parse,
                         testing::Values(xml_parse_case{"<a><b/></a>", true}, xml_parse_case{"<a><b></a>", false},
                                         xml_parse_case{"", false}, xml_parse_case{"not xml", false},
                                         xml_parse_case{"<a x=\"1></a>", false}));

TEST(xmlmsg, a_good_reset_clears_the_error_of_the_last_parse)
{
    pub_xmlmsg_t msg;
    EXPECT_TRUE(msg.valid());
    EXPECT_FALSE(msg.reset("<a>"));
    EXPECT_TRUE(msg.reset("<b/>"));
    EXPECT_TRUE(msg.valid());
}

TEST(xmlmsg, copy_to_copies_the_document_and_the_source_stays_apart)
{
    pub_xmlmsg_t source(sample);
    pub_xmlmsg_t target("<old/>");
    EXPECT_TRUE(source.copy_to(target));
    source.reset("<changed/>");
    std::string text;
    EXPECT_EQ(std::string(target.getline(text)), std::string(sample) + "\n");

    pugi::xml_document doc;
    EXPECT_TRUE(target.copy_to(doc));
    pub_xmlmsg_t from_doc(doc);
    EXPECT_TRUE(from_doc.valid());
    EXPECT_EQ(std::string(from_doc.getline(text)), std::string(sample) + "\n");
}

TEST(xmlmsg, a_copy_of_a_document_that_failed_to_parse_is_not_valid)
{
    stdout_capture out;
    pub_xmlmsg_t broken("<a><b></a>");
    pub_xmlmsg_t target("<ok/>");
    EXPECT_FALSE(broken.copy_to(target));
    EXPECT_FALSE(target.valid());
}

struct xpath_text_case {
    const char* expression;
    const char* text;
};

class xpath_text : public testing::TestWithParam<xpath_text_case> {};

TEST_P(xpath_text, evaluates_from_the_root_element)
{
    pub_xmlmsg_t msg(sample);
    std::string result = "untouched";
    EXPECT_TRUE(msg.xpath(GetParam().expression, result));
    EXPECT_EQ(result, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(expressions, xpath_text,
                         testing::Values(xpath_text_case{"/order/item[2]", "ink"}, xpath_text_case{"item", "pen"},
                                         xpath_text_case{"@id", "7"}, xpath_text_case{"/order/item[1]/@qty", "2"},
                                         xpath_text_case{"count(/order/item)", "2"},
                                         xpath_text_case{"sum(//@qty)", "42"},
                                         xpath_text_case{"/order/missing", ""}));

struct xpath_int_case {
    const char* expression;
    bool found;
    int value;
};

class xpath_int : public testing::TestWithParam<xpath_int_case> {};

TEST_P(xpath_int, takes_the_leading_integer_of_the_string_value)
{
    const xpath_int_case& c = GetParam();
    pub_xmlmsg_t msg("<r><n>42</n><f>3.75</f><w>12 apples</w><t>abc</t><e/></r>");
    int result = -99;
    EXPECT_EQ(msg.xpath(c.expression, result), c.found);
    EXPECT_EQ(result, c.value);
}

INSTANTIATE_TEST_SUITE_P(expressions, xpath_int,
                         testing::Values(xpath_int_case{"/r/n", true, 42}, xpath_int_case{"count(/r/*)", true, 5},
                                         xpath_int_case{"/r/f", true, 3}, xpath_int_case{"/r/w", true, 12},
                                         xpath_int_case{"/r/t", true, 0}, xpath_int_case{"/r/e", false, -99},
                                         xpath_int_case{"/r/none", false, -99}));

TEST(xmlmsg, xpath_node_is_the_first_match_or_the_empty_node)
{
    pub_xmlmsg_t msg(sample);
    pugi::xml_node node;
    EXPECT_TRUE(msg.xpath("/order/item[@qty='40']", node));
    EXPECT_STREQ(node.child_value(), "ink");
    EXPECT_TRUE(msg.xpath("/order/none", node));
    EXPECT_TRUE(node.empty());
    node = msg.doc().document_element();
    EXPECT_TRUE(msg.xpath("count(item)", node));
    EXPECT_TRUE(node.empty());
}

TEST(xmlmsg, xpath_refuses_a_document_without_root_and_a_broken_expression)
{
    pub_xmlmsg_t empty;
    std::string text = "untouched";
    int number = -1;
    pugi::xml_node node = empty.doc();
    EXPECT_FALSE(empty.xpath("/a", text));
    EXPECT_FALSE(empty.xpath("/a", number));
    EXPECT_FALSE(empty.xpath("/a", node));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(number, -1);
    EXPECT_EQ(node, empty.doc());

    pub_xmlmsg_t msg(sample);
    stdout_capture out;
    EXPECT_FALSE(msg.xpath("/order/[", text));
    EXPECT_NE(out.take().find("pub_xmlmsg_t::xpath error : /order/["), std::string::npos);
    EXPECT_EQ(text, "untouched");
}

}  // namespace
