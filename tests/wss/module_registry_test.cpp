/*
 * Exercises registered_modules over a throwaway tree that the fixture lays out under the build
 * directory: package, administrator and user module directories plus a global and a user
 * configuration file. Each test writes .module files with write, calls registered(), and compares
 * the name and path of every module found with a list in name order, so the order of the result is
 * checked too. The precedence test rewrites files between calls, which works because each call
 * reads the tree again from disk. The last test runs on the host's own places instead.
 */
#include "module_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Package, administrator and user directories of a registry in a temporary tree.
class module_registry : public testing::Test {
protected:
    // mkdtemp fills in the six X characters in place, so it needs the string's own writable
    // buffer; only the root exists afterwards, and write creates the other directories when a test
    // first puts a file there. module_path is joined in front of a relative module path such as
    // librel.so, and program is the name that enable-in and disable-in lists are matched against.
    void SetUp() override
    {
        std::string pattern = std::string(TB_BUILD_DIR) + "/module-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        _root = pattern;
        _places.package_dir = _root / "share/modules";
        _places.system_dir = _root / "etc/modules";
        _places.system_conf = _root / "etc/pkcs11.conf";
        _places.user_dir = _root / "home/modules";
        _places.user_conf = _root / "home/pkcs11.conf";
        _places.module_path = "/usr/lib/pkcs11-dir";
        _places.program = "tokenbridge";
    }
    void TearDown() override { fs::remove_all(_root); }

    // Creating the parent directories first lets a test write into any place; the stream
    // truncates, so writing again replaces the old text, and an empty text leaves an empty file
    // rather than none.
    void write(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    using pairs = std::vector<std::pair<std::string, std::string>>;
    // Keeps only name and path, so other fields of registered_module never affect a comparison.
    pairs registered()
    {
        pairs found;
        for (const registered_module& module : registered_modules(_places))
            found.emplace_back(module.name, module.path);
        return found;
    }

    fs::path _root;
    registry_places _places;
};

TEST_F(module_registry, reads_each_module_file_by_the_documented_format)
{
    const std::string& dir = _places.package_dir;
    // Comments, blank lines, spaces around key and value and a trailing CR are all tolerated, so
    // this module is kept with its path trimmed; an empty or absent module key, a remote module, a
    // line without a colon and a key containing a space each drop their file.
    write(dir + "/absolute.module", "# a comment\n\n  module :  /opt/vendor/libabs.so  \r\nmanaged: yes\n");
    write(dir + "/relative.module", "module: librel.so\n");
    write(dir + "/blank.module", "module:\n");
    write(dir + "/nomodule.module", "critical: yes\n");
    write(dir + "/remote.module", "remote: |p11-kit remote\n");
    write(dir + "/badline.module", "module: /opt/libbad.so\nthis line has no colon\n");
    write(dir + "/badkey.module", "module: /opt/libkey.so\nkey with space: 1\n");
    write(dir + "/notamodule.conf", "module: /opt/libconf.so\n");
    write(dir + "/.hidden.module", "module: /opt/libhidden.so\n");
    // enable-in keeps a module only when its list, split on commas or blanks, names the program
    // exactly; disable-in naming it drops the module, and with both keys present the module is
    // dropped. Partial names such as tokenbri or tokenbridgeX do not match.
    write(dir + "/only-here.module", "module: /opt/libhere.so\nenable-in: seahorse, tokenbridge\n");
    write(dir + "/elsewhere.module", "module: /opt/libelse.so\nenable-in: seahorse ssh\n");
    write(dir + "/kept-out.module", "module: /opt/libout.so\ndisable-in: firefox,tokenbridge\n");
    write(dir + "/kept-from-others.module", "module: /opt/libothers.so\ndisable-in: firefox\n");
    write(dir + "/both.module", "module: /opt/libboth.so\nenable-in: tokenbridge\ndisable-in: firefox\n");
    write(dir + "/prefix.module", "module: /opt/libprefix.so\nenable-in: tokenbridgeX tokenbri\n");
    // A directory named like a module file, a file with another extension and a hidden file are
    // all skipped.
    fs::create_directories(dir + "/directory.module");
    // The relative path comes back joined to module_path.
    EXPECT_EQ(registered(), (pairs{{"absolute", "/opt/vendor/libabs.so"},
                                   {"kept-from-others", "/opt/libothers.so"},
                                   {"only-here", "/opt/libhere.so"},
                                   {"relative", "/usr/lib/pkcs11-dir/librel.so"}}));
}

TEST_F(module_registry, the_user_overrides_the_administrator_who_overrides_the_package)
{
    write(_places.package_dir + "/token.module", "module: /opt/package.so\nenable-in: tokenbridge\n");
    // The same file name in the administrator's directory wins, so the package's path is replaced.
    write(_places.system_dir + "/token.module", "module: /opt/admin.so\n");
    write(_places.package_dir + "/plain.module", "module: /opt/plain.so\n");
    // The administrator's file disables plain for the program, so plain leaves the list although
    // the package file alone would register it.
    write(_places.system_dir + "/plain.module", "disable-in: tokenbridge\n");
    EXPECT_EQ(registered(), (pairs{{"token", "/opt/admin.so"}}));

    // A user file takes precedence over both lower places, and a file only the user has adds a
    // module.
    write(_places.user_dir + "/token.module", "module: /opt/user.so\n");
    write(_places.user_dir + "/mine.module", "module: /opt/mine.so\n");
    EXPECT_EQ(registered(), (pairs{{"mine", "/opt/mine.so"}, {"token", "/opt/user.so"}}));
    // An empty module in the user's file takes a module out.
    write(_places.user_dir + "/token.module", "module:\n");
    EXPECT_EQ(registered(), (pairs{{"mine", "/opt/mine.so"}}));
}

TEST_F(module_registry, user_files_count_as_the_global_configuration_says)
{
    write(_places.package_dir + "/system.module", "module: /opt/system.so\n");
    write(_places.user_dir + "/mine.module", "module: /opt/mine.so\n");
    const pairs both{{"mine", "/opt/mine.so"}, {"system", "/opt/system.so"}};
    const pairs system{{"system", "/opt/system.so"}};
    const pairs mine{{"mine", "/opt/mine.so"}};
    struct case_t {
        const char* global;
        const char* user;
        pairs expected;
    } cases[] = {
        {"", "", both},
        {"user-config: merge\n", "", both},
        {"user-config: none\n", "", system},
        {"user-config: only\n", "", mine},
        {"user-config: override\n", "", mine},
        {"user-config: nonsense\n", "", system},
        {"", "user-config: only\n", mine},
        {"user-config: none\n", "user-config: merge\n", system},  // the user cannot undo the administrator
        {"no colon here\n", "", system},
    };
    // Both configuration files are rewritten for every case, so no case inherits the previous
    // one's setting. By the cases: an empty file or merge keeps both places, none keeps only the
    // system side, only and override keep only the user side, and an unknown value or a global
    // file with an unreadable line falls back to the system side; a user setting took effect when
    // the global file set nothing, but not over a global none.
    for (const auto& c : cases) {
        write(_places.system_conf, c.global);
        write(_places.user_conf, c.user);
        EXPECT_EQ(registered(), c.expected) << c.global << " / " << c.user;
    }
    // Where p11-kit ignores user files (root, setuid), the system places leave them out.
    write(_places.system_conf, "");
    write(_places.user_conf, "");
    // With user_dir cleared, the user's module is not found, as registry_places::system() arranges
    // for root.
    _places.user_dir.clear();
    EXPECT_EQ(registered(), system);
}

TEST(module_registry_system, softhsm_is_registered_on_this_system_and_user_files_are_left_out_for_root)
{
    registry_places places = registry_places::system();
    // Only checked for an effective user id of 0; otherwise the user directory may be set.
    if (geteuid() == 0) {
        EXPECT_TRUE(places.user_dir.empty());
    }
    bool softhsm = false;
    for (const registered_module& module : registered_modules(places))
        softhsm = softhsm || module.name == "softhsm2";
    // Depends on the host having softhsm2 installed, since it reads the real package directory.
    EXPECT_TRUE(softhsm) << "Debian's softhsm2 package registers its module in " << places.package_dir;
}

}  // namespace
