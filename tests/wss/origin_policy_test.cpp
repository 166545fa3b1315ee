/*
 * Tests origin_policy_t, which rates an origin text as allowed, forbidden, needs_approval or
 * pending_full. The constructor takes the configured setting, the service's own port and the file
 * of approved origins; with the setting ask, origins that could be approved go on a pending list
 * of at most max_pending entries until approve or remove handles them. An approval is granted only
 * once it has been saved to the file, and origins read back from the file are kept only when they
 * could have been approved. The static checks well_formed, approvable and setting_problem are
 * tested on their own.
 */
#include "origin_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
    // A well-formed origin is a lower-case scheme, ://, a host and an optional port, with no path,
    // trailing slash, user part or line break; an empty port, a six-digit port, the text null and
    // the empty text are refused, while schemes other than http and https still count.
    for (const auto& c : cases)
        EXPECT_EQ(origin_policy_t::well_formed(c.text), c.origin) << c.text;
}

// A flood of new origins cannot push out one that waits: once the list is full, newcomers are
// refused without being remembered, until the user approves or removes one.
TEST(origin_policy, a_full_pending_list_refuses_newcomers_and_keeps_what_waits)
{
    // The approved-origins path lies in a directory that does not exist, so no save can succeed in
    // these tests.
    origin_policy_t policy("ask", 11223, "/nonexistent/approved-origins");
    const std::string waiting = "https://bank.example";
    // The first origin asked about is remembered as pending and stays first in the list.
    EXPECT_EQ(policy.judge(waiting), origin_policy_t::verdict_t::needs_approval);
    for (size_t i = 1; i < origin_policy_t::max_pending; ++i)
        EXPECT_EQ(policy.judge("https://flood" + std::to_string(i) + ".evil.example"),
                  origin_policy_t::verdict_t::needs_approval);
    // Once max_pending origins wait, every further newcomer is refused and not recorded.
    for (size_t i = 0; i < 1000; ++i)
        EXPECT_EQ(policy.judge("https://more" + std::to_string(i) + ".evil.example"),
                  origin_policy_t::verdict_t::pending_full);
    auto pending = policy.pending();
    ASSERT_EQ(pending.size(), origin_policy_t::max_pending);
    EXPECT_EQ(pending.front(), waiting);
    // An origin already waiting still gets needs_approval while the list is full.
    EXPECT_EQ(policy.judge(waiting), origin_policy_t::verdict_t::needs_approval) << "still waiting, not refused";

    std::string error;
    // Removing one frees exactly one place: the next newcomer takes it and the one after is
    // refused again.
    ASSERT_TRUE(policy.remove("https://flood1.evil.example", error)) << error;
    EXPECT_EQ(policy.judge("https://new.example"), origin_policy_t::verdict_t::needs_approval);
    EXPECT_EQ(policy.judge("https://newer.example"), origin_policy_t::verdict_t::pending_full);
    // Not an origin: refused outright, never pending.
    EXPECT_EQ(policy.judge("null"), origin_policy_t::verdict_t::forbidden);
}

TEST(origin_policy, only_https_and_loopback_http_origins_can_be_approved_or_wait)
{
    const struct {
        const char* origin;
        bool approvable;
    } cases[] = {
        {"https://bank.example", true},
        {"https://bank.example:8443", true},
        {"https://[::1]:8443", true},
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"http://127.0.0.1:8080", true},
        {"http://bank.example", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://127.0.0.2:8080", false},
        {"http://[::1]:8080", false},
        {"ws://localhost", false},
        {"chrome-extension://abcdefghijklmnop", false},
        {"https://bank.example/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_policy_t::approvable(c.origin), c.approvable) << c.origin;
        origin_policy_t policy("ask", 11223, "/nonexistent/approved-origins");
        EXPECT_EQ(policy.judge(c.origin), c.approvable ? origin_policy_t::verdict_t::needs_approval
                                                       : origin_policy_t::verdict_t::forbidden)
            << c.origin;
        std::string error;
        // approve fails in every case: an approvable origin because the file cannot be saved, any
        // other with one of the two refusal texts.
        EXPECT_FALSE(policy.approve(c.origin, error));
        if (c.approvable)
            EXPECT_EQ(error, "the approved origins could not be saved!") << c.origin;
        else
            EXPECT_TRUE(error == "not an origin!" ||
                        error == "only https:// origins, and http:// ones of localhost or 127.0.0.1, can be approved!")
                << c.origin << ": " << error;
    }
}

TEST(origin_policy, a_setting_with_an_entry_that_is_no_origin_is_named)
{
    const struct {
        const char* setting;
        const char* named;  // null: usable
    } cases[] = {
        {"*", nullptr},
        {"ask", nullptr},
        {" ask ", nullptr},
        {"", nullptr},
        {"https://bank.example", nullptr},
        {"https://bank.example, http://intranet.example:8080,", nullptr},
        {"https://bank.example,bank.example", "bank.example"},
        {"https://bank.example/", "https://bank.example/"},
        {"htps//bank.example", "htps//bank.example"},
        {"https://bank.example,*", "*"},
        {"ask,https://bank.example", "ask"},
        {"https://bank.example;https://sign.example", "https://bank.example;https://sign.example"},
    };
    // A setting of *, of ask or of a comma list of origins is usable; blanks around entries and an
    // empty trailing entry are ignored, * and ask count as entries that are no origins once inside
    // a list, and a semicolon is not a separator, so the whole text is named.
    for (const auto& c : cases) {
        const std::string problem = origin_policy_t::setting_problem(c.setting);
        if (c.named == nullptr) {
            EXPECT_EQ(problem, "") << c.setting;
            continue;
        }
        // rfind at position 0 tests that the message starts with the variable name and the quoted
        // entry.
        EXPECT_EQ(problem.rfind(std::string("TOKENBRIDGE_ALLOWED_ORIGINS: \"") + c.named + "\" is not an origin", 0), 0u)
            << c.setting << ": " << problem;
    }
}

TEST(origin_policy, an_approval_that_cannot_be_saved_is_not_granted)
{
    origin_policy_t policy("ask", 11223, "/nonexistent/approved-origins");
    std::string error;
    EXPECT_FALSE(policy.approve("https://bank.example", error));
    EXPECT_EQ(error, "the approved origins could not be saved!");
    // Nothing is remembered as approved, and the origin still waits for approval.
    EXPECT_TRUE(policy.approved().empty());
    EXPECT_EQ(policy.judge("https://bank.example"), origin_policy_t::verdict_t::needs_approval);
}

TEST(origin_policy, the_service_own_page_and_clients_without_origin_are_always_admitted)
{
    origin_policy_t policy("https://bank.example", 4433, "/nonexistent/approved-origins");
    for (const char* origin : {"https://127.0.0.1:4433", "https://localhost:4433", "", "https://bank.example"})
        EXPECT_EQ(policy.judge(origin), origin_policy_t::verdict_t::allowed) << origin;
    // Another port, plain http on the own port, and the configured origin with an explicit :443
    // are all forbidden, so origins are compared as written, with no default port filled in.
    for (const char* origin : {"https://127.0.0.1:11223", "http://127.0.0.1:4433", "https://bank.example:443"})
        EXPECT_EQ(policy.judge(origin), origin_policy_t::verdict_t::forbidden) << origin;
}

// Written by hand on another system: CRLF line ends. Lines that could not be approved are left out.
TEST(origin_policy, approved_origins_are_read_with_crlf_line_ends)
{
    char dir[] = "/tmp/tb-origins-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/approved-origins";
    std::ofstream(file) << "https://bank.example\r\nhttps://sign.example:8443\r\n\r\nhttp://plain.example\r\nnot an origin\r\n"
                           "http://localhost:3000\r\n";
    // Blank lines, a plain http origin of a non-loopback host and a line that is no origin are
    // dropped on reading; approved() lists the rest in sorted order with the CR stripped.
    origin_policy_t policy("ask", 11223, file);
    EXPECT_EQ(policy.approved(), (std::vector<std::string>{"http://localhost:3000", "https://bank.example",
                                                           "https://sign.example:8443"}));
    EXPECT_EQ(policy.judge("https://sign.example:8443"), origin_policy_t::verdict_t::allowed);
    // Though written in the file, a plain http origin of another host is not approvable and so
    // stays forbidden.
    EXPECT_EQ(policy.judge("http://plain.example"), origin_policy_t::verdict_t::forbidden);
    std::remove(file.c_str());
    std::remove(dir);
}

}  // namespace
