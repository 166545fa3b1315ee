#include "origin_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(origin_policy, only_scheme_host_and_port_are_origins)
{
    const struct {
        const char* text;
        bool origin;
    } cases[] = {
        {"https://bank.example", true},
        {"https://bank.example:8443", true},
        {"http://127.0.0.1:8080", true},
        {"https://[::1]:8443", true},
        {"chrome-extension://abcdefghijklmnop", true},
        {"null", false},
        {"", false},
        {"https://", false},
        {"https://bank.example/", false},
        {"https://bank.example/path", false},
        {"https://bank.example\nhttps://evil.example", false},
        {"https://bank.example:", false},
        {"https://bank.example:123456", false},
        {"https://user@bank.example", false},
        {"HTTPS://bank.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_policy_t::well_formed(c.text), c.origin) << c.text;
}

TEST(origin_policy, pending_origins_are_bounded_and_the_oldest_goes_first)
{
    origin_policy_t policy("ask", 11223, "/nonexistent/approved-origins");
    for (size_t i = 0; i <= origin_policy_t::max_pending; ++i)
        EXPECT_EQ(policy.judge("https://site" + std::to_string(i) + ".example"),
                  origin_policy_t::verdict_t::needs_approval);
    EXPECT_EQ(policy.judge("https://site1.example"), origin_policy_t::verdict_t::needs_approval);
    auto pending = policy.pending();
    ASSERT_EQ(pending.size(), origin_policy_t::max_pending);
    EXPECT_EQ(pending.front(), "https://site1.example");
    // Not an origin: refused outright, never pending.
    EXPECT_EQ(policy.judge("null"), origin_policy_t::verdict_t::forbidden);
    EXPECT_EQ(policy.pending().size(), origin_policy_t::max_pending);
}

TEST(origin_policy, an_approval_that_cannot_be_saved_is_not_granted)
{
    origin_policy_t policy("ask", 11223, "/nonexistent/approved-origins");
    std::string error;
    EXPECT_FALSE(policy.approve("https://bank.example", error));
    EXPECT_EQ(error, "the approved origins could not be saved!");
    EXPECT_TRUE(policy.approved().empty());
    EXPECT_EQ(policy.judge("https://bank.example"), origin_policy_t::verdict_t::needs_approval);
}

TEST(origin_policy, the_service_own_page_and_clients_without_origin_are_always_admitted)
{
    origin_policy_t policy("https://bank.example", 4433, "/nonexistent/approved-origins");
    for (const char* origin : {"https://127.0.0.1:4433", "https://localhost:4433", "", "https://bank.example"})
        EXPECT_EQ(policy.judge(origin), origin_policy_t::verdict_t::allowed) << origin;
    for (const char* origin : {"https://127.0.0.1:11223", "http://127.0.0.1:4433", "https://bank.example:443"})
        EXPECT_EQ(policy.judge(origin), origin_policy_t::verdict_t::forbidden) << origin;
}

}  // namespace
