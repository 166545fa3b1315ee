#include <gtest/gtest.h>

#include "ws_trace.h"

namespace {

struct mask_case {
    const char* name;
    const char* request;
    const char* traced;
};

class MaskSecrets : public ::testing::TestWithParam<mask_case> {};

TEST_P(MaskSecrets, HidesEverySecretValueAndKeepsTheRest)
{
    EXPECT_EQ(mask_secrets(GetParam().request), GetParam().traced);
}

const mask_case mask_cases[] = {
    {"login_pin", R"({"method":"C_Login","params":{"hSession":1,"pPin":"123456"}})",
     R"({"method":"C_Login","params":{"hSession":1,"pPin":"***"}})"},
    {"set_pin_both", R"({"params":{"pOldPin":"1111","ulOldLen":4,"pNewPin":"2222"}})",
     R"({"params":{"pOldPin":"***","ulOldLen":4,"pNewPin":"***"}})"},
    {"password_of_a_command", R"({"method":"ZEL_Sign","params":{"password":"secret","sn":"01"}})",
     R"({"method":"ZEL_Sign","params":{"password":"***","sn":"01"}})"},
    {"single_quotes", R"({'method':'C_Login','params':{'pPin':'9876'}})",
     R"({'method':'C_Login','params':{'pPin':"***"}})"},
    {"escaped_quote_inside_the_pin", R"({"pPin":"12\"34","x":1})", R"({"pPin":"***","x":1})"},
    {"number_pin", R"({"pPin": 123456 ,"x":1})", R"({"pPin": "***" ,"x":1})"},
    {"name_that_begins_with_a_secret", R"({"pPinX":"4321","pPin":"1"})", R"({"pPinX":"***","pPin":"***"})"},
    {"blanks_around_the_colon", "{\"pPin\" :\n \"1234\"}", "{\"pPin\" :\n \"***\"}"},
    {"unterminated_secret", R"({"pPin":"1234)", R"({"pPin":"***")"},
    {"secret_name_as_a_value_only", R"({"method":"pPin","x":"1234"})", R"({"method":"pPin","x":"1234"})"},
    {"not_json_at_all", "hello", "hello"},
};

INSTANTIATE_TEST_SUITE_P(Requests, MaskSecrets, ::testing::ValuesIn(mask_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceEscape, ControlCharactersStayInTheirLine)
{
    EXPECT_EQ(trace_escape("{\"method\":\"x\n2026-01-01 : L_ERROR : forged\r\t\x1b[2J\x7f\"} caf\xC3\xA9"),
              "{\"method\":\"x\\u000a2026-01-01 : L_ERROR : forged\\u000d\\u0009\\u001b[2J\\u007f\"} caf\xC3\xA9");
}

}  // namespace
