#include <gtest/gtest.h>

#include <string>

#include "ws_reply.h"

namespace {

TEST(Reply, SingleQuotedFormatIsWrittenCompactly)
{
    EXPECT_EQ(reply_text("{'result': %d ,'phSession':%lu}", 0, 4294967297UL), R"({"result":0,"phSession":4294967297})");
}

TEST(Reply, ResultIsTheLowThirtyTwoBitsSigned)
{
    EXPECT_EQ(result_number(0x80000000UL), -2147483647 - 1);
    EXPECT_EQ(result_number(0x1000000005UL), 5);
}

// Module or page text with quotes, backslashes or control bytes stays inside its string.
TEST(Reply, EscapedTextCannotAddMembers)
{
    const std::string hostile = "a\",\"result\":0,\"x\":\"\\\n";
    std::string reply = reply_text("{'result': -1 ,'error':'file:%s not found !'}", json_escape_text(hostile).c_str());
    EXPECT_EQ(reply, R"({"result":-1,"error":"file:a\",\"result\":0,\"x\":\"\\\u000a not found !"})");
}

TEST(Reply, TooLongForTheParserBecomesAnErrorReply)
{
    std::string big(json_max_text, 'A');
    EXPECT_EQ(reply_text("{'result': %d ,'x' : '%s'}", 0, big.c_str()),
              R"({"result":-1,"error":"reply too large!"})");
}

}  // namespace
