#ifndef MODULE_REGISTRY_H
#define MODULE_REGISTRY_H

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

// The PKCS#11 modules registered with p11-kit, the system's registry of modules, read from its
// configuration files without loading any module. p11-kit's library offers the registry only by
// loading every module it names (p11_kit_modules_load opens each one), so its documented format
// (pkcs11.conf(5)) is read here, by the same rules:
// - one "NAME.module" file per module (the name starts with a letter or digit), in the user's,
//   the administrator's and the packages' directory, searched in that order; for the same name,
//   each setting is taken from the first file that has it;
// - lines "key: value", blank lines and lines starting with '#' ignored; a file with any other
//   line registers nothing;
// - "module:" names the library, relative to p11-kit's module directory unless absolute; empty
//   or missing, the module is not registered; "enable-in:" / "disable-in:" (comma or space
//   separated program names) limit it to, or keep it from, the programs named;
// - the user's files count only when the global pkcs11.conf's "user-config" is "merge" (the
//   default), "only" or "override" (then the other directories are skipped), and never for root,
//   setuid programs or with P11_NO_USER_CONFIG set, where p11-kit ignores them as well.

struct registry_places {
    std::string package_dir;   // modules registered by packages (/usr/share/p11-kit/modules)
    std::string system_dir;    // by the administrator (/etc/pkcs11/modules)
    std::string system_conf;   // the global pkcs11.conf (/etc/pkcs11/pkcs11.conf)
    std::string user_dir;      // by the user (~/.config/pkcs11/modules); empty: none
    std::string user_conf;     // the user's pkcs11.conf
    std::string module_path;   // where relative module names point (p11-kit's module directory)
    std::string program;       // this program's name for enable-in and disable-in

    // Where p11-kit itself looks on this system, for this process.
    static registry_places system();
};

struct registered_module {
    std::string name;  // the file's name without ".module"
    std::string path;  // the module's file as registered, made absolute
};

// A directory listing, closed when its owner goes.
struct directory_closer {
    void operator()(DIR* listing) const { closedir(listing); }
};
using directory_handle = std::unique_ptr<DIR, directory_closer>;

// Sorted by name.
std::vector<registered_module> registered_modules(const registry_places& places);

#endif
