#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "json.h"
#include "ws_params.h"

namespace {

struct number_case {
    const char* text;
    bool valid;
    CK_ULONG value;
};

class UlongText : public ::testing::TestWithParam<number_case> {};

TEST_P(UlongText, ReadsUnsignedIdsOfFullWidth)
{
    CK_ULONG value = 12345;
    ASSERT_EQ(parse_ulong_text(GetParam().text, value), GetParam().valid) << GetParam().text;
    if (GetParam().valid) {
        EXPECT_EQ(value, GetParam().value) << GetParam().text;
    }
}

const number_case number_cases[] = {
    {"0", true, 0},
    {"7", true, 7},
    {"2147483648", true, 2147483648UL},
    {"4294967296", true, 4294967296UL},
    {"18446744073709551615", true, ULONG_MAX},
    {"-1", true, 4294967295UL},  // a page that read the id as a signed 32-bit number
    {"-2147483648", true, 2147483648UL},
    {"18446744073709551616", false, 0},
    {"-2147483649", false, 0},
    {"", false, 0},
    {"-", false, 0},
    {"12abc", false, 0},
    {"1.5", false, 0},
    {"+1", false, 0},
    {" 1", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, UlongText, ::testing::ValuesIn(number_cases));

class Params : public ::testing::Test {
protected:
    ws_params_t parse(const char* text)
    {
        EXPECT_EQ(_tree.set_json(text), JSON_OK) << text;
        return ws_params_t(&_tree);
    }
    json_scoped_value _tree;
};

TEST_F(Params, AbsentOrNullMembersReadAsEmpty)
{
    ws_params_t params = parse(R"({"n":null})");
    EXPECT_EQ(params.ulong("hSession"), 0u);
    EXPECT_EQ(params.ulong("n"), 0u);
    EXPECT_EQ(params.text("pPin"), "");
    EXPECT_TRUE(params.bytes("pData").empty());
    EXPECT_EQ(ws_params_t(nullptr).ulong("slotID"), 0u);
}

TEST_F(Params, IdsComeFromNumbersAndFromStrings)
{
    ws_params_t params = parse(R"({"a":4294967297,"b":"18446744073709551615"})");
    EXPECT_EQ(params.ulong("a"), 4294967297UL);
    EXPECT_EQ(params.ulong("b"), ULONG_MAX);
}

TEST_F(Params, WrongTypesAreRefusedByName)
{
    ws_params_t params = parse(R"({"id":true,"pin":5,"data":"@@@@","big":99999,"obj":[1]})");
    EXPECT_THROW(params.ulong("id"), param_error);
    EXPECT_THROW(params.text("pin"), param_error);
    EXPECT_THROW(params.bytes("data"), param_error);
    EXPECT_THROW(params.length("big", 1000), param_error);
    bool present = false;
    EXPECT_THROW(params.object("obj", &present), param_error);
    try {
        params.ulong("id");
    } catch (const param_error& error) {
        EXPECT_NE(std::string(error.what()).find("id"), std::string::npos);
    }
}

TEST_F(Params, LengthsBelowZeroCountAsZero)
{
    ws_params_t params = parse(R"({"len":-5,"n":"12"})");
    EXPECT_EQ(params.length("len", 100), 0u);
    EXPECT_EQ(params.length("n", 100), 12u);
}

TEST_F(Params, Base64DecodesAndReportsItsTextLength)
{
    ws_params_t params = parse(R"({"d":"YWJjZA==","bad":"YWJj ZA==","short":"YWJ"})");
    size_t text_size = 0;
    std::vector<unsigned char> bytes = params.bytes("d", &text_size);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
    EXPECT_EQ(text_size, 8u);
    EXPECT_THROW(params.bytes("bad"), param_error);
    EXPECT_THROW(params.bytes("short"), param_error);
}

struct text_case {
    const char* json;  // the member's value as a page writes it
    std::string bytes;
};

class TextParam : public ::testing::TestWithParam<text_case> {};

TEST_P(TextParam, ReachesTheModuleAsThePageMeantIt)
{
    json_scoped_value tree;
    const std::string request = std::string(R"({"pPin":)") + GetParam().json + "}";
    ASSERT_EQ(tree.set_json(request.c_str()), JSON_OK) << request;
    EXPECT_EQ(ws_params_t(&tree).text("pPin"), GetParam().bytes) << request;
}

const text_case text_cases[] = {
    {R"("123456")", "123456"},
    {R"("")", ""},
    {R"("pa\"ss")", "pa\"ss"},
    {R"("back\\slash")", "back\\slash"},
    {R"("a\/b/c")", "a/b/c"},
    {R"("it's")", "it's"},
    {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
    {R"("gr\u00fcn")", "gr\xC3\xBCn"},
    {"\"gr\xC3\xBCn\"", "gr\xC3\xBCn"},
    {R"("\u20AC\ud83d\ude00")", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {R"("\\u0041")", "\\u0041"},
};

INSTANTIATE_TEST_SUITE_P(Escapes, TextParam, ::testing::ValuesIn(text_cases));

struct refused_case {
    const char* json;
    const char* error;
};

class RefusedText : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedText, IsAParamErrorNamingTheMember)
{
    json_scoped_value tree;
    const std::string request = std::string(R"({"pPin":)") + GetParam().json + "}";
    ASSERT_EQ(tree.set_json(request.c_str()), JSON_OK) << request;
    try {
        ws_params_t(&tree).text("pPin");
        ADD_FAILURE() << request << " was accepted";
    } catch (const param_error& error) {
        EXPECT_STREQ(error.what(), GetParam().error);
    }
}

const refused_case refused_cases[] = {
    {R"("12\u000034")", "pPin holds a NUL character"},
    {R"("\u0000")", "pPin holds a NUL character"},
    {R"("12\ud83d")", "pPin holds a lone surrogate"},
    {R"("\ude0012")", "pPin holds a lone surrogate"},
    {R"("\ud83d\u0041")", "pPin holds a lone surrogate"},
};

INSTANTIATE_TEST_SUITE_P(BadForms, RefusedText, ::testing::ValuesIn(refused_cases));

// The parser refuses an unknown escape in a request; a tree built otherwise may still hold one.
TEST(TextParamTree, AnInvalidEscapeIsAParamError)
{
    json_tree_ptr object(json_new_object());
    ASSERT_EQ(json_insert_pair_into_object(object.get(), "label", json_new_string(R"(a\qb)")), JSON_OK);
    EXPECT_THROW(ws_params_t(object.get()).text("label"), param_error);
}

TEST_F(Params, EveryTextMemberIsDecoded)
{
    ws_params_t params = parse(R"({"id":"\u0031\u0032","len":"\u0033","d":"YW\/\/","path":"\/usr\/lib",)"
                               R"("n":5,"bad":"\ud800"})");
    EXPECT_EQ(params.ulong("id"), 12u);
    EXPECT_EQ(params.length("len", 10), 3u);
    const std::vector<unsigned char> bytes = params.bytes("d");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ao\xFF");
    EXPECT_EQ(params.text_or_empty("path"), "/usr/lib");
    EXPECT_EQ(params.text_or_empty("n"), "");
    EXPECT_THROW(params.text_or_empty("bad"), param_error);
    EXPECT_THROW(params.ulong("bad"), param_error);
}

}  // namespace
