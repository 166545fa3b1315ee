#include "pub_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct number_case {
    const char* value;  // nullptr: variable unset
    long expected;
};

TEST(settings, number_falls_back_unless_whole_and_in_range)
{
    const number_case cases[] = {
        {nullptr, 7}, {"", 7}, {"12", 12}, {"0", 0}, {"100", 100},
        {"101", 7}, {"-1", 7}, {"12ms", 7}, {"abc", 7}, {"99999999999999999999", 7},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("TB_TEST_NUMBER", c.value, 1);
        else
            unsetenv("TB_TEST_NUMBER");
        EXPECT_EQ(setting_number("TB_TEST_NUMBER", 7, 0, 100), c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv("TB_TEST_NUMBER");
}

TEST(settings, text_falls_back_when_unset_or_empty)
{
    unsetenv("TB_TEST_TEXT");
    EXPECT_EQ(setting_text("TB_TEST_TEXT", "dflt"), "dflt");
    setenv("TB_TEST_TEXT", "", 1);
    EXPECT_EQ(setting_text("TB_TEST_TEXT", "dflt"), "dflt");
    setenv("TB_TEST_TEXT", "/opt/x.so", 1);
    EXPECT_EQ(setting_text("TB_TEST_TEXT", "dflt"), "/opt/x.so");
    unsetenv("TB_TEST_TEXT");
}

}  // namespace
