#include "pub_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// An environment of the given variables only.
settings_t::lookup_t environment(const std::map<std::string, std::string>& variables)
{
    return [variables](const char* name) -> const char* {
        auto it = variables.find(name);
        return it == variables.end() ? nullptr : it->second.c_str();
    };
}

TEST(settings, defaults_hold_until_a_variable_is_set)
{
    settings_t settings;
    std::string error;
    ASSERT_TRUE(settings.read(error, environment({{"TOKENBRIDGE_PORT", ""}, {"TOKENBRIDGE_CERT", "/etc/tb.crt"}})));
    EXPECT_EQ(settings.number(setting_id::port), 11223) << "an empty variable keeps the default";
    EXPECT_EQ(settings.text(setting_id::cert), "/etc/tb.crt");
    EXPECT_EQ(settings.text(setting_id::key), "./localhost.key");
    EXPECT_EQ(settings.number(setting_id::max_message), 1L << 16);
}

struct number_case {
    const char* value;
    bool accepted;
};

TEST(settings, a_number_is_accepted_only_whole_and_within_its_bounds)
{
    const number_case cases[] = {
        {"1", true}, {"65535", true}, {"8080", true}, {"0", false}, {"65536", false}, {"-1", false},
        {"80ms", false}, {"abc", false}, {" 80", true}, {"99999999999999999999", false},
    };
    for (const auto& c : cases) {
        settings_t settings;
        std::string error;
        EXPECT_EQ(settings.read(error, environment({{"TOKENBRIDGE_PORT", c.value}})), c.accepted) << c.value;
        if (!c.accepted) {
            EXPECT_EQ(settings.number(setting_id::port), 11223) << "a refused read changes nothing";
            EXPECT_NE(error.find(c.value), std::string::npos) << error;
        }
    }
}

TEST(settings, a_bad_value_is_reported_with_its_name_value_and_range)
{
    settings_t settings;
    std::string error;
    EXPECT_FALSE(settings.read(error, environment({{"TOKENBRIDGE_CERT", "/x.crt"},
                                                   {"TOKENBRIDGE_MAX_CONNECTIONS", "70000"}})));
    EXPECT_EQ(error, "TOKENBRIDGE_MAX_CONNECTIONS=\"70000\" is not a whole number from 1 to 65535");
    EXPECT_EQ(settings.text(setting_id::cert), "./localhost.crt") << "nothing of a refused read is kept";
}

TEST(settings, a_choice_takes_exactly_one_of_its_names)
{
    struct choice_case {
        const char* value;
        bool accepted;
    };
    const choice_case cases[] = {
        {"DEBUG", true}, {"ERROR", true}, {"WARN", true}, {"debug", false}, {"INFO ", false}, {"2", false},
        {"VERBOSE", false},
    };
    for (const auto& c : cases) {
        settings_t settings;
        std::string error;
        EXPECT_EQ(settings.read(error, environment({{"TOKENBRIDGE_LOG_LEVEL", c.value}})), c.accepted) << c.value;
        EXPECT_EQ(settings.text(setting_id::log_level), c.accepted ? c.value : "INFO") << c.value;
        if (!c.accepted) {
            EXPECT_EQ(error, std::string("TOKENBRIDGE_LOG_LEVEL=\"") + c.value +
                                 "\" is not one of DEBUG, INFO, EVENT, WARN, ERROR");
        }
    }
}

TEST(settings_death, a_setting_read_as_the_wrong_kind_stops_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const settings_t settings;
    EXPECT_DEATH(settings.text(setting_id::port), "!setting_of\\(id\\)\\.is_number");
    EXPECT_DEATH(settings.number(setting_id::cert), "`setting_of\\(id\\)\\.is_number");
    EXPECT_DEATH(settings.number(setting_id::log_level), "`setting_of\\(id\\)\\.is_number");
}

TEST(settings, help_lists_every_setting_with_default_and_range)
{
    const std::string help = settings_help();
    for (const setting_t& row : setting_table) {
        EXPECT_NE(help.find(std::string(row.name) + " (default " + row.fallback), std::string::npos) << row.name;
        EXPECT_NE(help.find(row.help), std::string::npos) << row.name;
    }
    EXPECT_NE(help.find("TOKENBRIDGE_PORT (default 11223, 1 to 65535)"), std::string::npos) << help;
    EXPECT_NE(help.find("TOKENBRIDGE_ADDRESS (default 127.0.0.1, text)"), std::string::npos) << help;
    EXPECT_NE(help.find("TOKENBRIDGE_LOG_LEVEL (default INFO, one of DEBUG, INFO, EVENT, WARN, ERROR)"),
              std::string::npos)
        << help;
}

// The settings table of docs/settings.md: `| \`NAME\` | \`default\` | meaning |`.
std::map<std::string, std::string> readme_settings()
{
    std::ifstream readme(TB_SOURCE_DIR "/docs/settings.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string body = text.str();
    const std::regex row(R"(\n\| `(TOKENBRIDGE_[A-Z_]+)` \| `([^`]*)` \|)");
    std::map<std::string, std::string> rows;
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it)
        rows[(*it)[1]] = (*it)[2];
    return rows;
}

TEST(settings, readme_lists_every_setting_with_the_tables_default)
{
    const auto documented = readme_settings();
    for (const setting_t& row : setting_table) {
        auto it = documented.find(row.name);
        ASSERT_NE(it, documented.end()) << row.name << " is missing from docs/settings.md";
        EXPECT_EQ(it->second, row.fallback) << row.name;
    }
    EXPECT_EQ(documented.size(), setting_table.size()) << "docs/settings.md lists a setting the service does not read";
}

}  // namespace
