#ifndef MODULE_POLICY_H
#define MODULE_POLICY_H

#include <string>
#include <vector>

#include "module_registry.h"

// Where a PKCS#11 module may come from. A module runs inside the service with the user's rights,
// and loading a library runs its constructors before anything can be asked of it. So a file is
// loaded only when every rule below holds, each checked without loading it:
// - ownership: `path` resolved (symbolic links, "..") without opening anything is a regular file
//   owned by root and writable by nobody else, every directory above it owned by root and not
//   writable by others (nor by a group other than root's) unless sticky, outside /proc, /dev, /sys;
//   a web page that got a file saved into the user's Downloads folder cannot meet this;
// - place: the file is the start-up module, a module registered with p11-kit, or lies under one
//   of the module directories; a root-owned download (the service run as root) cannot meet this;
// - file system: not mounted nosuid or noexec, as removable media are;
// - content: the file's dynamic symbol table exports C_GetFunctionList, so a system library that
//   is no module (whose constructors may end the process) is never loaded.
struct module_places {
    std::string startup;  // the start-up module (TOKENBRIDGE_MODULE)
    std::string dirs;     // colon-separated module directories (TOKENBRIDGE_MODULE_DIRS)
    registry_places registry = registry_places::system();
};

// On success `resolved` receives the real path to load.
bool module_path_allowed(const std::string& path, const module_places& places, std::string& resolved);

// Whether `path` (absolute) names no file at all and lies where a module may come from: it is the
// start-up module or a registered one, or its folder is (under) a module directory. A page is
// told so instead of "not allowed", which it gets for every path elsewhere.
bool module_missing_in_place(const std::string& path, const module_places& places);

struct listed_module {
    std::string name;  // the name p11-kit registers it under, else the file's name
    std::string path;  // as registered, configured or found
};

// Every module that module_path_allowed lets load, each file once: the start-up module, the
// modules registered with p11-kit, then the shared libraries found in the module directories
// (and their subdirectories, a few levels down). Nothing is loaded to find them.
std::vector<listed_module> list_modules(const module_places& places);

#endif
