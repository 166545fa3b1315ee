#include "module_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>


namespace fs = std::filesystem;

namespace {

// A tree under the build directory, whose parents are root's and not writable by others when the
// tests run as root: a place as safe as /usr/lib, in which each case spoils one thing.
class module_policy : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "ownership cases need root";
        std::string pattern = std::string(TB_BUILD_DIR) + "/module-policy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        _root = pattern;
        fs::permissions(_root, fs::perms(0755));
        _safe = file("lib/vendor/libsafe.so", 0755);
    }
    void TearDown() override { fs::remove_all(_root); }

    std::string file(const std::string& relative, mode_t mode, uid_t owner = 0)
    {
        fs::path path = _root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "module";
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
        return path;
    }
    std::string directory(const std::string& relative, mode_t mode, uid_t owner = 0, gid_t group = 0)
    {
        fs::path path = _root / relative;
        fs::create_directories(path);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        return path;
    }
    bool allowed(const std::string& path, const std::string& module_dirs = "")
    {
        std::string resolved;
        return module_path_allowed(path, module_dirs, resolved);
    }

    fs::path _root;
    std::string _safe;
};

TEST_F(module_policy, a_root_owned_file_in_root_owned_directories_is_allowed_by_its_real_path)
{
    fs::create_directory_symlink(_root / "lib/vendor", _root / "link");
    std::string resolved;
    ASSERT_TRUE(module_path_allowed((_root / "lib/./vendor/../vendor/libsafe.so").string(), "", resolved));
    EXPECT_EQ(resolved, _safe);
    ASSERT_TRUE(module_path_allowed((_root / "link/libsafe.so").string(), "", resolved));
    EXPECT_EQ(resolved, _safe);
    // In a sticky directory such as /tmp only root may replace root's entries.
    std::string sticky = (directory("sticky", 01777), file("sticky/libroot.so", 0755));
    EXPECT_TRUE(module_path_allowed(sticky, "", resolved));
}

TEST_F(module_policy, unsafe_places_and_special_files_are_refused)
{
    std::string user_dir = directory("home/user/Downloads", 0755, 1000);
    fs::create_symlink(user_dir + "/libpage.so", _root / "lib/vendor/liblinked.so");
    fs::create_symlink("/dev/zero", _root / "lib/vendor/libzero.so");
    struct case_t {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing", (_root / "lib/vendor/libnone.so").string()},
        {"empty", ""},
        {"a directory", (_root / "lib/vendor").string()},
        {"owned by a user", file("lib/vendor/libuser.so", 0755, 1000)},
        {"group-writable", file("lib/vendor/libgroup.so", 0775)},
        {"world-writable", file("lib/vendor/libworld.so", 0757)},
        {"in a user's directory", file("home/user/Downloads/libpage.so", 0755)},
        {"below a user's directory", file("home/user/Downloads/deep/libpage.so", 0755)},
        {"in a world-writable directory", (directory("shared", 0777), file("shared/libpage.so", 0755))},
        {"a user's file in a sticky directory", (directory("tmp", 01777), file("tmp/libuser.so", 0755, 1000))},
        {"in a directory of a user group", (directory("staff", 0775, 0, 50), file("staff/libpage.so", 0755))},
        {"reached through a link to a user's file", (_root / "lib/vendor/liblinked.so").string()},
        {"a terminal or pipe of the service", "/proc/self/fd/0"},
        {"another process's files", "/proc/1/root/usr/lib/softhsm/libsofthsm2.so"},
        {"the working directory through /proc", "/proc/self/cwd/" + _safe},
        {"a device", "/dev/null"},
        {"a device reached by a link", (_root / "lib/vendor/libzero.so").string()},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(allowed(c.path)) << c.name;
    EXPECT_TRUE(allowed(_safe));
}

TEST_F(module_policy, module_dirs_narrow_the_allowed_places)
{
    std::string other = file("opt/other/libother.so", 0755);
    std::string lib = (_root / "lib").string();
    EXPECT_TRUE(allowed(_safe, "/nonexistent:" + lib));
    EXPECT_FALSE(allowed(other, "/nonexistent:" + lib));
    // A prefix of a name is not a directory above it.
    EXPECT_FALSE(allowed(_safe, lib + "/vend"));
    EXPECT_TRUE(allowed(other, ""));
}

TEST(module_policy_system, the_packaged_softhsm_module_is_allowed)
{
    std::string resolved;
    EXPECT_TRUE(module_path_allowed("/usr/lib/softhsm/libsofthsm2.so", "", resolved));
    EXPECT_EQ(resolved, fs::canonical("/usr/lib/softhsm/libsofthsm2.so").string());
}

}  // namespace
