#include <gtest/gtest.h>

#include <cstring>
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

TEST(Reply, EscapedTextIsValidUtf8)
{
    EXPECT_EQ(json_escape_text("sign\xE9r caf\xC3\xA9 \x80"), "sign\\u00e9r caf\xC3\xA9 \\u0080");
}

// What the library's parser and writer make of a text: the reply as it was built before the
// compact pass, which must give the same.
std::string through_the_tree(const std::string& text)
{
    json_scoped_value tree;
    json_error parsed = tree.set_json(text.c_str());
    return take_reply(tree, parsed);
}

TEST(Reply, CompactPassWritesWhatTheLibraryWrites)
{
    const char* const texts[] = {
        "{ \"result\": 0 , \"pInfo\" : { \"cryptokiVersion\" : {\"major\":2,\"minor\":40}, \"flags\":0 } }",
        "{\"result\":0,\"pSlotList\":[ 1 , 2 ,\t3\n],\"empty\":[ ],\"none\":{ }}",
        "{\"n\":[-0, 0.5, -12.25e+3, 1E-7, 4294967297, 18446744073709551615]}",
        "{\"s\":\"a\\\"b\\\\c\\/d\\u0027e\\n\\t f\"}",
        "{\"utf8\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\"}",
        "{\"t\":true,\"f\":false,\"z\":null}",
        "[ {\"a\" : [ [ ] , { \"b\" : \"  spaces  kept  \" } ] } ]",
    };
    for (const char* text : texts) {
        std::string compact;
        ASSERT_TRUE(json_compact_strict(text, std::strlen(text), compact)) << text;
        EXPECT_EQ(compact, through_the_tree(text)) << text;
    }
}

TEST(Reply, CompactPassRefusesWhatIsNotStrictJson)
{
    std::string deep;
    for (int i = 0; i < 65; ++i)
        deep += "[";
    for (int i = 0; i < 65; ++i)
        deep += "]";
    const std::string texts[] = {
        "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1", "[1 2]", "{\"a\":1}{}", "{'a':1}", "{a:1}",
        "{\"a\":01}", "{\"a\":.5}", "{\"a\":1.}", "{\"a\":1e}", "{\"a\":-}", "{\"a\":tru}",
        "{\"a\":\"x\ny\"}", "{\"a\":\"\xC3\"}", "{\"a\":\"\xE9t\xE9\"}", "{\"a\":\"\\x\"}",
        "{\"a\":\"\\u12G4\"}", "{\"a\":\"open}", "", "  ", deep,
    };
    for (const std::string& text : texts) {
        std::string compact;
        EXPECT_FALSE(json_compact_strict(text.data(), text.size(), compact)) << text;
    }
}

// A reply the compact pass refuses is judged by the library's parser, as before it.
TEST(Reply, ARefusedReplyIsLeftToTheLibrary)
{
    EXPECT_EQ(reply_text("{'result': %d ,'x':'%s'}", 0, "a\"b"), through_the_tree("{\"result\": 0 ,\"x\":\"a\"b\"}"));
    EXPECT_EQ(reply_text("{'result': %d ,'x':'%s'}", 0, "a\"b"), R"({"result":-1,"error":"reply could not be built!"})");
    EXPECT_EQ(reply_text("{'result': 0 ,'x':[1,2,]}"), through_the_tree("{\"result\": 0 ,\"x\":[1,2,]}"));
}

TEST(Reply, TooLongForTheParserBecomesAnErrorReply)
{
    std::string big(json_max_text, 'A');
    EXPECT_EQ(reply_text("{'result': %d ,'x' : '%s'}", 0, big.c_str()),
              R"({"result":-1,"error":"reply too large!"})");
}

}  // namespace
