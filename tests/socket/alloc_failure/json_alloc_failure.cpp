#include "json.h"
#include "json_test_tree.h"

#include <gtest/gtest.h>

#include "failing_allocator.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace {

const std::string document =
    R"({"method":"C_Sign","params":{"data":")" + std::string(40, 'd') + R"(","n":[-12.5e+3,0,true,null,[]],"o":{}}})";

// Runs `operation` with the n-th allocation failing, for n = 0, 1, ... until it
// succeeds; `check` sees each failed run's result. Returns the number of failed runs.
int fail_each_allocation_in_turn(const std::function<json_error()>& operation,
                                 const std::function<void(json_error)>& check)
{
    for (long allowed = 0; allowed < 10000; ++allowed) {
        g_allowed = allowed;
        json_error result = operation();
        bool injected = g_allowed < 0;
        g_allowed = -1;
        if (!injected) {
            EXPECT_EQ(result, JSON_OK);
            return static_cast<int>(allowed);
        }
        check(result);
    }
    ADD_FAILURE() << "the allocations never ran out";
    return 0;
}

TEST(json_alloc_failure, parse_document_reports_memory_and_leaks_nothing)
{
    json_tree_ptr last;  // whatever the last run built or handed over
    int failures = fail_each_allocation_in_turn(
        [&] {
            json_parsed parsed = parse_json(document);
            last = std::move(parsed.tree);
            return parsed.result;
        },
        [](json_error result) { EXPECT_EQ(result, JSON_MEMORY); });
    EXPECT_GT(failures, 20);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(write_json(last.get()), document);
}

TEST(json_alloc_failure, set_text_reports_memory_and_keeps_what_was_built)
{
    for (bool format_form : {false, true}) {
        SCOPED_TRACE(format_form ? "format form" : "literal form");
        int failures = fail_each_allocation_in_turn(
            [format_form] {
                json_value node;
                json_error result = format_form ? node.set_text("{'method':'%s','n':[%d,2]}", "C_Sign", 1)
                                                : node.set_text("{'method':'C_Sign','n':[1,2]}");
                node.free_all();
                return result;
            },
            [](json_error result) { EXPECT_EQ(result, JSON_MEMORY); });
        EXPECT_GT(failures, 5);
    }
}

TEST(json_alloc_failure, writer_reports_memory_and_leaves_the_output_untouched)
{
    json_parsed parsed = parse_json(document);
    ASSERT_EQ(parsed.result, JSON_OK);
    char untouched[] = "untouched";
    char* text = untouched;
    int failures = fail_each_allocation_in_turn(
        [&] {
            json_error result = json_tree_to_string(parsed.tree.get(), &text);
            if (result != JSON_OK) {
                EXPECT_EQ(text, untouched);
            }
            return result;
        },
        [](json_error result) { EXPECT_EQ(result, JSON_MEMORY); });
    EXPECT_GT(failures, 2);
    EXPECT_EQ(std::string(text), document);
    std::free(text);
}

TEST(json_alloc_failure, text_utilities_give_null)
{
    std::string input = "{ \"a\" : [1, 2], \"\x01\" : \"/\" }";
    for (auto utility : {json_escape, json_format_string}) {
        fail_each_allocation_in_turn(
            [&] {
                char* text = utility(input.data());
                std::free(text);
                return text != nullptr ? JSON_OK : JSON_MEMORY;
            },
            [](json_error) {});
    }
}

TEST(json_alloc_failure, a_failed_append_keeps_the_text)
{
    rcstring* rcs = rcs_create(0);
    ASSERT_NE(rcs, nullptr);
    g_allowed = 0;
    EXPECT_EQ(rcs_catc(rcs, 'a'), RS_MEMORY);
    g_allowed = -1;
    EXPECT_EQ(rcs_catc(rcs, 'a'), RS_OK);
    EXPECT_EQ(rcs_catcs(rcs, "bc", 2), RS_OK);  // fits: capacity 3
    g_allowed = 0;
    EXPECT_EQ(rcs_catcs(rcs, "defg", 4), RS_MEMORY);
    g_allowed = 0;
    EXPECT_EQ(rcs_catc(rcs, 'd'), RS_MEMORY);
    g_allowed = -1;
    EXPECT_STREQ(rcs->text, "abc");
    EXPECT_EQ(rcs_length(rcs), 3u);
    EXPECT_EQ(rcs->max, 3u);
    rcs_free(&rcs);

    g_allowed = 1;  // the holder succeeds, its buffer fails
    EXPECT_EQ(rcs_create(4), nullptr);
    g_allowed = -1;
}

}  // namespace
