#include "json_saxy.h"

#include <gtest/gtest.h>

#include "failing_allocator.h"

#include <cstdlib>
#include <set>
#include <string>

namespace {

int g_strings = 0;
int g_numbers = 0;
int count_string(char*) { return ++g_strings; }
int count_number(char*) { return ++g_numbers; }

struct run {
    json_error result;
    size_t stopped_at;
};

run feed_with_failure_after(long allowed, const std::string& text)
{
    json_saxy_functions counters{};
    counters.new_string = count_string;
    counters.new_number = count_number;
    json_saxy_parser_status status{};
    run out{JSON_OK, text.size()};
    g_allowed = allowed;
    for (size_t i = 0; i < text.size(); ++i) {
        json_error result = json_saxy_parse(&status, &counters, text[i]);
        if (result != JSON_OK) {
            out = {result, i};
            break;
        }
    }
    g_allowed = -1;
    rcs_free(&status.temp);  // an abandoned parse may hold a token text; the leak check watches this
    return out;
}

TEST(json_saxy_alloc_failure, every_failed_allocation_is_reported_as_memory)
{
    const std::string text = "[\"" + std::string(100, 's') + "\"," + std::string(60, '7') + "]";
    std::set<size_t> failure_points;
    for (long allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 1000) << "the allocations never ran out";
        g_strings = g_numbers = 0;
        run out = feed_with_failure_after(allowed, text);
        if (out.result == JSON_OK) {
            EXPECT_EQ(g_strings, 1);
            EXPECT_EQ(g_numbers, 1);
            break;
        }
        EXPECT_EQ(out.result, JSON_MEMORY) << "allocation " << allowed;
        // The token whose text could not be built is never reported.
        EXPECT_EQ(g_strings + g_numbers, out.stopped_at > 102 ? 1 : 0) << "allocation " << allowed;
        failure_points.insert(out.stopped_at);
    }
    // Token creation and growth of both kinds of token failed somewhere.
    EXPECT_TRUE(failure_points.count(1));    // the string's opening quote
    EXPECT_TRUE(failure_points.count(104));  // the number's first digit
    EXPECT_GE(failure_points.size(), 4u);
}

}  // namespace
