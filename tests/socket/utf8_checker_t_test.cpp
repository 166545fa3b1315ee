#include "utf8_checker_t.h"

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

} // namespace
