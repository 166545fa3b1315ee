#include <gtest/gtest.h>

#include "ws_trace.h"

#include <ostream>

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

struct trace_case {
    const char* name;
    std::string request;
    ws_reply_t reply;
    std::string traced;
};

void PrintTo(const trace_case& c, std::ostream* os)
{
    *os << c.name;
}

class RequestTrace : public ::testing::TestWithParam<trace_case> {};

TEST_P(RequestTrace, InputLineThenTheReplysOwnLine)
{
    EXPECT_EQ(request_trace("127.0.0.1:4242", GetParam().request, GetParam().reply), GetParam().traced);
}

const std::string long_request = "{\"x\":\"" + std::string(50000, 'a') + "\"}";

const trace_case trace_cases[] = {
    {"output", R"({"method":"C_GetInfo"})", {R"({"result":0})", reply_trace_t::output},
     "input : 127.0.0.1:4242 : {\"method\":\"C_GetInfo\"}\noutput: {\"result\":0}\n\n"},
    {"return_of_a_certificate_command", R"({"method":"ZEL_Sign","params":{"password":"12"}})",
     {R"({"result":-2})", reply_trace_t::ret},
     "input : 127.0.0.1:4242 : {\"method\":\"ZEL_Sign\",\"params\":{\"password\":\"***\"}}\nreturn : {\"result\":-2}\n\n"},
    {"not_json_has_no_reply_line", "not json", {"{\"result\": -1}", reply_trace_t::none},
     "input : 127.0.0.1:4242 : not json\n"},
    {"long_request_cut_to_the_parsers_buffer", long_request, {"{}", reply_trace_t::output},
     "input : " + ("127.0.0.1:4242 : " + long_request).substr(0, 40959) + "\noutput: {}\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Requests, RequestTrace, ::testing::ValuesIn(trace_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
