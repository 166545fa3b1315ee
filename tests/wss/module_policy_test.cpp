/*
 * Tests module_path_allowed, module_missing_in_place and list_modules, which decide which library
 * files a page may have loaded as a PKCS#11 module. The fixture builds a root-owned tree under the
 * build directory from copies of the fault module, and each case spoils one thing: owner, mode,
 * parent directory, link target, file type or mount flags. A module_places combines a start-up
 * module path, a colon-separated list of module directories and registry places where p11-kit
 * style .module files name registered modules. SetUp needs root because the cases chown files to
 * other users. The last two tests run against the machine's real libraries and default settings.
 */
#include "module_policy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "pub_settings.h"

namespace fs = std::filesystem;

namespace {

// A tree under the build directory, whose parents are root's and not writable by others when the
// tests run as root: a place as safe as /usr/lib, in which each case spoils one thing. Its files
// are copies of the fault module, which exports C_GetFunctionList as a module does.
class module_policy : public testing::Test {
protected:
    void SetUp() override
    {
        // chown to another owner needs root, and a failed ASSERT here stops the test before any
        // case runs.
        ASSERT_EQ(geteuid(), 0u) << "ownership cases need root";
        std::string pattern = std::string(TB_BUILD_DIR) + "/module-policy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        _root = pattern;
        // mkdtemp makes the directory 0700; 0755 gives it the mode of an ordinary library
        // directory.
        fs::permissions(_root, fs::perms(0755));
        _safe = file("lib/vendor/libsafe.so", 0755);
        // The whole tree is the module directory, so in these cases only the file's own properties
        // and its parents decide.
        _places.dirs = _root.string();
        _places.registry = empty_registry();
    }
    void TearDown() override { fs::remove_all(_root); }

    registry_places empty_registry() const
    {
        // These registry paths lie in the tree but do not exist until a test writes them, so by
        // default no module is registered.
        registry_places registry;
        registry.package_dir = _root / "registry/package";
        registry.system_dir = _root / "registry/system";
        registry.system_conf = _root / "registry/pkcs11.conf";
        registry.program = "tokenbridge";
        return registry;
    }
    // Copies `from`, by default the fault module, to the path, then sets mode, owner and group 0;
    // EXPECT rather than ASSERT lets a failed chmod or chown be reported while the test goes on.
    std::string file(const std::string& relative, mode_t mode, uid_t owner = 0, const char* from = TB_FAULT_MODULE)
    {
        fs::path path = _root / relative;
        fs::create_directories(path.parent_path());
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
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
    bool allowed(const std::string& path) { return allowed(path, _places); }
    // The resolved path is thrown away here; tests that check it call module_path_allowed
    // directly.
    bool allowed(const std::string& path, const module_places& places)
    {
        std::string resolved;
        return module_path_allowed(path, places, resolved);
    }

    fs::path _root;
    std::string _safe;
    module_places _places;
};

TEST_F(module_policy, a_root_owned_file_in_root_owned_directories_is_allowed_by_its_real_path)
{
    fs::create_directory_symlink(_root / "lib/vendor", _root / "link");
    std::string resolved;
    // The . and .. steps, and then the directory link, must both resolve to the same real file,
    // which `resolved` reports.
    ASSERT_TRUE(module_path_allowed((_root / "lib/./vendor/../vendor/libsafe.so").string(), _places, resolved));
    EXPECT_EQ(resolved, _safe);
    ASSERT_TRUE(module_path_allowed((_root / "link/libsafe.so").string(), _places, resolved));
    EXPECT_EQ(resolved, _safe);
    // In a sticky directory such as /tmp only root may replace root's entries.
    std::string sticky = (directory("sticky", 01777), file("sticky/libroot.so", 0755));
    EXPECT_TRUE(module_path_allowed(sticky, _places, resolved));
}

TEST_F(module_policy, unsafe_places_and_special_files_are_refused)
{
    std::string user_dir = directory("home/user/Downloads", 0755, 1000);
    // The link sits in the safe vendor directory, but its target is created by the "in a user's
    // directory" case below, so the refusal comes from where the target lies, not from a dangling
    // link.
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
        {"a library without C_GetFunctionList", file("lib/vendor/libnolist.so", 0755, 0, TB_FAULT_MODULE_NOLIST)},
        {"a text file", file("lib/vendor/libtext.so", 0755, 0, "/etc/passwd")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(allowed(c.path)) << c.name;
    // The untouched file still passes, so each refusal above comes from its case's one change.
    EXPECT_TRUE(allowed(_safe));
}

TEST_F(module_policy, a_file_is_allowed_only_from_a_module_place)
{
    // A root-owned file outside lib, which only the start-up path, the registry or a module
    // directory entry can admit.
    std::string elsewhere = file("elsewhere/libx.so", 0755);
    fs::create_symlink(elsewhere, _root / "lib/libx-link.so");
    std::string registry_dir = directory("registry/package", 0755);
    const std::string lib = (_root / "lib").string();
    const std::string link = (_root / "lib/libx-link.so").string();
    const std::string nowhere = "/nonexistent";
    struct case_t {
        const char* name;
        std::string startup, dirs, registered;
        bool allowed;
    } cases[] = {
        {"in no place", "", lib + ":" + nowhere, "", false},
        {"the start-up module", elsewhere, "", "", true},
        {"the start-up module by a link", link, "", "", true},
        {"another start-up module", _safe, "", "", false},
        {"registered with p11-kit", "", "", elsewhere, true},
        {"registered by a link", "", "", link, true},
        {"another module registered", "", "", _safe, false},
        {"under a module directory", "", nowhere + ":" + (_root / "elsewhere").string(), "", true},
        {"a prefix of a name is no directory above it", "", (_root / "else").string(), "", false},
        {"the whole file system as the module directory", "", "/", "", true},
    };
    for (const auto& c : cases) {
        // The .module file is rewritten for each case, and an empty `registered` leaves "module: "
        // with no path; empty_registry() points its package directory at this folder.
        std::ofstream(registry_dir + "/x.module") << "module: " << c.registered << "\n";
        EXPECT_EQ(allowed(elsewhere, module_places{c.startup, c.dirs, empty_registry()}), c.allowed) << c.name;
    }
}

// A page is told that a file is missing only where modules may lie: anywhere else the answer must
// not tell a missing file from a refused one.
TEST_F(module_policy, a_missing_file_is_told_apart_only_in_a_module_place)
{
    // A link whose target is never created, so it dangles for the whole test.
    fs::create_symlink(_root / "nowhere/libgone.so", _root / "lib/vendor/libdangling.so");
    std::string registry_dir = directory("registry/package", 0755);
    std::ofstream(registry_dir + "/gone.module") << "module: " << (_root / "registered/libgone.so").string() << "\n";
    // None of the start-up, registered or lib paths named below exist, so each case tests only
    // where a missing file would lie.
    const module_places places{(_root / "startup/libvendor.so").string(), (_root / "lib").string(), empty_registry()};
    const struct {
        const char* name;
        std::string path;
        bool missing_in_place;
    } cases[] = {
        {"the start-up module", (_root / "startup/libvendor.so").string(), true},
        {"a registered module", (_root / "registered/libgone.so").string(), true},
        {"in a module directory", (_root / "lib/libnone.so").string(), true},
        {"below a module directory", (_root / "lib/vendor/libnone.so").string(), true},
        {"in a missing folder of a module directory", (_root / "lib/gone/libnone.so").string(), false},
        {"out of a module directory by ..", (_root / "lib/../elsewhere/libnone.so").string(), false},
        {"outside every place", "/nonexistent/libnone.so", false},
        {"a home directory", "/root/libnone.so", false},
        {"a file that exists", _safe, false},
        {"a dangling link", (_root / "lib/vendor/libdangling.so").string(), false},
        {"a relative path", "lib/libnone.so", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(module_missing_in_place(c.path, places), c.missing_in_place) << c.name;
}

// Removable media are mounted nosuid or noexec. A private mount namespace keeps the mounts
// from the rest of the machine.
TEST_F(module_policy, files_on_nosuid_or_noexec_file_systems_are_refused)
{
    // unshare gives this process its own mount namespace, and making / recursively private keeps
    // the tmpfs mounts below from reaching the rest of the machine; where either call is refused,
    // the test is skipped.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    struct case_t {
        const char* options;
        unsigned long flags;
        bool allowed;
    } cases[] = {{"plain", 0, true}, {"nosuid", MS_NOSUID, false}, {"noexec", MS_NOEXEC, false}};
    for (const auto& c : cases) {
        std::string point = directory(std::string("mounts/") + c.options, 0755);
        // Each tmpfs is mounted with mode 0755 and root as owner, so the mount flags are the only
        // difference between the cases.
        ASSERT_EQ(mount("tmpfs", point.c_str(), "tmpfs", c.flags, "mode=0755"), 0) << std::strerror(errno);
        std::string module = file(std::string("mounts/") + c.options + "/libmedia.so", 0755);
        EXPECT_EQ(allowed(module), c.allowed) << c.options;
        EXPECT_EQ(umount(point.c_str()), 0);
    }
}

TEST(module_policy_system, the_default_places_hold_packaged_modules_and_no_other_library)
{
    // Only the start-up path and the default module directories are given; the registry is left at
    // its default.
    const module_places defaults{"", settings_t().text(setting_id::module_dirs)};
    const module_places whole_lib{"", "/usr/lib/x86_64-linux-gnu"};
    std::string resolved;
    // Not in a module directory, but registered with p11-kit by Debian's package.
    EXPECT_TRUE(module_path_allowed("/usr/lib/softhsm/libsofthsm2.so", defaults, resolved));
    EXPECT_EQ(resolved, fs::canonical("/usr/lib/softhsm/libsofthsm2.so").string());
    EXPECT_FALSE(module_path_allowed("/usr/lib/x86_64-linux-gnu/libssl.so.3", defaults, resolved));
    // A system library that is no module: loading it would end the process.
    EXPECT_FALSE(module_path_allowed("/usr/lib/x86_64-linux-gnu/libasan.so.8", whole_lib, resolved));
}

TEST(module_policy_system, the_listing_holds_the_start_up_module_first_and_every_file_once)
{
    const module_places places{"/usr/lib/softhsm/libsofthsm2.so", settings_t().text(setting_id::module_dirs)};
    std::vector<listed_module> modules = list_modules(places);
    ASSERT_FALSE(modules.empty());
    // The listing is expected to name the start-up module "softhsm2", from libsofthsm2.so without
    // its lib prefix and .so suffix.
    EXPECT_EQ(modules[0].name, "softhsm2");
    EXPECT_EQ(modules[0].path, "/usr/lib/softhsm/libsofthsm2.so");
    std::set<std::string> real_paths;
    for (const listed_module& module : modules) {
        std::string resolved;
        EXPECT_TRUE(module_path_allowed(module.path, places, resolved)) << module.path;
        // insert answers false for a real path already seen, so a file listed both directly and
        // through a link counts as listed twice.
        EXPECT_TRUE(real_paths.insert(resolved).second) << module.path << " is listed twice";
    }
}

}  // namespace
