// Record numbers in replies: the full unsigned width of CK_ULONG, all ones read as -1.

#include <gtest/gtest.h>

#include <string>

#include "p11_fields.h"
#include "ws_reply.h"

namespace {

TEST(ulong_number, keeps_every_bit_but_the_all_ones_value)
{
    const struct {
        CK_ULONG value;
        const char* reply;
    } cases[] = {
        {0, R"({"n":0})"},
        {0x7FFFFFFF, R"({"n":2147483647})"},
        {0x80000000, R"({"n":2147483648})"},  // was -2147483648 when cut to signed 32 bits
        {0xFFFFFFFF, R"({"n":4294967295})"},  // was -1
        {0x100000001, R"({"n":4294967297})"},
        {CK_UNAVAILABLE_INFORMATION - 1, R"({"n":18446744073709551614})"},
        {CK_UNAVAILABLE_INFORMATION, R"({"n":-1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply_text("{'n':%s}", ulong_number(c.value).c_str()), c.reply) << c.value;
}

}  // namespace
