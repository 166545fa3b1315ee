#ifndef MODULE_POLICY_H
#define MODULE_POLICY_H

#include <string>

// Where a PKCS#11 module may come from. A module runs inside the service with the user's rights,
// so its file and every directory above it must be out of reach of anyone but root: otherwise a
// web page that got a file saved into, say, the Downloads folder could have it loaded.
//
// `path` is resolved (symbolic links, "..") without opening anything; the result must be a regular
// file owned by root and writable by nobody else, every directory above it owned by root and not
// writable by others (nor by a group other than root's), and outside /proc, /dev and /sys.
// When `module_dirs` (TOKENBRIDGE_MODULE_DIRS: a colon-separated list of directories) is not empty,
// the file must also lie inside one of them. On success `resolved` receives the real path to load.
bool module_path_allowed(const std::string& path, const std::string& module_dirs, std::string& resolved);

#endif
