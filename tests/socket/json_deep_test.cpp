#include "json.h"
#include "json_test_tree.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>

// Documents nested far deeper than any call stack could follow by recursion.
namespace {

constexpr size_t depth = 100000;

std::string nested_arrays(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string nested_objects(size_t levels)
{
    std::string text;
    for (size_t i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

// Runs `body` on a thread whose stack is far too small for one call frame per level.
void run_on_small_stack(const std::function<void()>& body, size_t stack_size = 1 << 20)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(json_deep, documents_are_parsed_written_copied_and_released_at_any_depth)
{
    run_on_small_stack([] {
        for (const std::string& document : {nested_arrays(depth), nested_objects(depth)}) {
            json_parsed parsed = parse_json(document);
            ASSERT_EQ(parsed.result, JSON_OK);
            EXPECT_EQ(write_json(parsed.tree.get()), document);

            // A shallow copy shares the tree; a deep copy goes through the text.
            json_value shallow;
            shallow.copy(parsed.tree.get());
            EXPECT_EQ(shallow.format().size(), document.size());

            json_parsed deep_copy = parse_json(write_json(parsed.tree.get()));
            ASSERT_EQ(deep_copy.result, JSON_OK);
            EXPECT_NE(deep_copy.tree.get(), parsed.tree.get());

            json_t* released = parsed.tree.release();
            json_free_value(&released);
            EXPECT_EQ(released, nullptr);
        }
    });
}

TEST(json_deep, a_deep_unfinished_document_hands_over_its_innermost_container)
{
    run_on_small_stack([] {
        json_parsed parsed = parse_json(std::string(depth, '[') + "1,2,");
        EXPECT_EQ(parsed.result, JSON_INCOMPLETE_DOCUMENT);
        ASSERT_NE(parsed.tree, nullptr);
        EXPECT_EQ(write_json(parsed.tree.get()), "[1,2]");
    });
}

TEST(json_deep, members_parse_and_release_the_deepest_text_that_fits)
{
    // 20,479 levels fill the 40,959 characters that set_text reads.
    run_on_small_stack(
        [] {
            const std::string document = nested_arrays(20479);
            json_value node;
            ASSERT_EQ(node.set_text(document.c_str()), JSON_OK);
            EXPECT_EQ(node.format(), document);
            node.free_all();
            EXPECT_EQ(node.child, nullptr);
        },
        256 << 10);
}

}  // namespace
