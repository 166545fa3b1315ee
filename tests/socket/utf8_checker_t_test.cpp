#include "utf8_checker_t.h"

#include "json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(utf8_checker, judges_a_text_the_same_in_one_piece_and_split_anywhere)
{
    struct utf8_case_t {
        std::string text;
        bool valid;
    };
    const std::vector<utf8_case_t> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", true},  // two-, three-byte characters
        {"\xf0\x9f\x98\x80", true},                             // four bytes
        {"\xf4\x8f\xbf\xbf", true},                             // U+10FFFF
        {"\xed\x9f\xbf", true},                                 // U+D7FF, just below the surrogates
        {"\x80", false},                                        // a continuation byte first
        {"\xc0\xaf", false},                                    // overlong '/'
        {"\xe0\x80\xaf", false},                                // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},                            // overlong, four bytes
        {"\xed\xa0\x80", false},                                // a surrogate
        {"\xf4\x90\x80\x80", false},                            // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xce", false},                                        // unfinished at the end
        {"\xe1\xbd", false},
        {"a\xce" "a", false},                                   // interrupted
    };
    for (const utf8_case_t& c : cases) {
        for (size_t split = 0; split <= c.text.size(); ++split) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()) << ", split at " << split);
            utf8_checker_t checker;
            const bool fed = checker.feed(c.text.data(), split) && checker.feed(c.text.data() + split, c.text.size() - split);
            EXPECT_EQ(fed && checker.complete(), c.valid);
        }
    }
}

TEST(utf8_checker, refuses_as_soon_as_no_text_can_follow)
{
    utf8_checker_t checker;
    EXPECT_TRUE(checker.feed("\xce", 1));
    EXPECT_FALSE(checker.complete());
    EXPECT_FALSE(checker.feed("\xff", 1));
    EXPECT_FALSE(checker.feed("a", 1));  // a refusal stays
    checker.reset();
    EXPECT_TRUE(checker.feed("a", 1));
    EXPECT_TRUE(checker.complete());
}

// The WebSocket reader and the JSON writer must call the same bytes UTF-8: a text the writer copies
// as it stands is one the browser's reader accepts. Each case is one character or one bad form.
TEST(utf8_checker, the_json_writer_judges_each_character_as_the_checker_does)
{
    struct character_case_t {
        const char* bytes;
        bool valid;
    };
    const character_case_t cases[] = {
        {"\x7f", true},              // U+007F, the last single byte
        {"\xc2\x80", true},          // U+0080
        {"\xc1\xbf", false},         // U+007F, overlong
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800
        {"\xe0\x9f\xbf", false},     // U+07FF, overlong
        {"\xed\x9f\xbf", true},      // U+D7FF
        {"\xed\xa0\x80", false},     // U+D800, the first surrogate
        {"\xed\xbf\xbf", false},     // U+DFFF, the last
        {"\xee\x80\x80", true},      // U+E000
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000
        {"\xf0\x8f\xbf\xbf", false}, // U+FFFF, overlong
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xf4\x90\x80\x80", false}, // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xf8\x88\x80\x80\x80", false},  // the old five-byte form
        {"\xfe", false},
        {"\xbf", false},             // a continuation byte alone
        {"\xe2\x28\xa1", false},     // the second byte is no continuation
        {"\xe2\x82\x28", false},     // nor the third
        {"\xf0\x9f\x94", false},     // cut short
        {"\xc3", false},
    };
    for (const character_case_t& c : cases) {
        const size_t size = std::string(c.bytes).size();
        utf8_checker_t checker;
        const bool checked = checker.feed(c.bytes, size) && checker.complete();
        const size_t length = json_utf8_sequence_length(reinterpret_cast<const unsigned char*>(c.bytes), size);
        EXPECT_EQ(checked, c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(length, c.valid ? size : 0) << testing::PrintToString(c.bytes);
    }
}

} // namespace
