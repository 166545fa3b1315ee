#include "tls_files.h"

#include "tls_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(tls_files, a_key_that_group_or_others_may_read_is_unusable)
{
    const tls_fixture_t material;
    const std::string exposed = "the private key " + material.key_path() +
                                " is readable by group or others; run \"chmod 600 " + material.key_path() + "\"";
    const struct {
        mode_t mode;
        bool refused;
    } cases[] = {
        {0600, false}, {0400, false}, {0700, false}, {0620, false},
        {0640, true},  {0604, true},  {0644, true},  {0666, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(material.key_path().c_str(), c.mode), 0);
        EXPECT_EQ(tls_key_exposed(material.key_path()), c.refused ? exposed : "") << std::oct << c.mode;
        EXPECT_EQ(tls_files_problem(material.cert_path(), material.key_path()), c.refused ? exposed : "")
            << std::oct << c.mode;
    }
}

TEST(tls_files, a_missing_key_is_named_as_missing_not_as_exposed)
{
    const tls_fixture_t material;
    EXPECT_EQ(tls_key_exposed(material.dir() + "/missing.key"), "");
    EXPECT_NE(tls_files_problem(material.cert_path(), material.dir() + "/missing.key").find("cannot read the private key"),
              std::string::npos);
}

}  // namespace
