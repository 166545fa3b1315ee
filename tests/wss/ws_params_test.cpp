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
        EXPECT_EQ(_tree.set_text(text), JSON_OK) << text;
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

}  // namespace
