#include "module_policy.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "elf_exports.h"

namespace {

// Kernel views of processes and devices: a "file" there may be a terminal, a pipe or another
// process's memory, and opening one can block the service.
const char* const virtual_trees[] = {"/proc", "/dev", "/sys"};

// How far below a module directory the listing looks (/opt/vendor/lib/libx.so is two levels),
// and how many entries it reads at most, so that a large /opt cannot hold a request up.
constexpr int scan_depth = 3;
constexpr int scan_entries = 20000;

bool inside(const std::string& path, const std::string& directory)
{
    if (directory == "/")
        return true;
    return path.compare(0, directory.size(), directory) == 0 && path.size() > directory.size() &&
           path[directory.size()] == '/';
}

bool in_virtual_tree(const std::string& path)
{
    for (const char* tree : virtual_trees)
        if (path == tree || inside(path, tree))
            return true;
    return false;
}

// realpath() only looks paths up (lstat, readlink); it never opens the file.
bool real_path(const std::string& path, std::string& resolved)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), std::free);
    if (!real)
        return false;
    resolved = real.get();
    return true;
}

bool root_owned_file(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A directory others may write to (such as /tmp) is fine only with the sticky bit: then nobody but
// root may rename or remove the root-owned entries the module's path goes through. A group-writable
// one is fine when the group is root's own.
bool root_owned_directory(const struct stat& info)
{
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0)
        return false;
    if ((info.st_mode & S_ISVTX) != 0)
        return true;
    bool group_may_write = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0;
    return (info.st_mode & S_IWOTH) == 0 && !group_may_write;
}

bool parents_root_owned(const std::string& file)
{
    std::string directory = file;
    while (directory != "/") {
        size_t slash = directory.rfind('/');
        directory = slash == 0 ? "/" : directory.substr(0, slash);
        struct stat info {};
        if (stat(directory.c_str(), &info) != 0 || !root_owned_directory(info))
            return false;
    }
    return true;
}

bool owned_safely(const std::string& path, std::string& real)
{
    if (path.empty() || in_virtual_tree(path) || !real_path(path, real) || in_virtual_tree(real))
        return false;
    struct stat info {};
    return stat(real.c_str(), &info) == 0 && root_owned_file(info) && parents_root_owned(real);
}

// Removable media are mounted nosuid (and often noexec): nothing on them is part of the system.
bool on_system_file_system(const std::string& real)
{
    struct statvfs info {};
    return statvfs(real.c_str(), &info) == 0 && (info.f_flag & (ST_NOSUID | ST_NOEXEC)) == 0;
}

std::vector<std::string> split_dirs(const std::string& dirs)
{
    std::vector<std::string> list;
    std::istringstream entries(dirs);
    std::string entry;
    while (std::getline(entries, entry, ':'))
        if (!entry.empty())
            list.push_back(entry);
    return list;
}

// The places resolved once, for one decision or a whole listing.
struct place_rules {
    std::string startup;                      // real path of the start-up module, if it exists
    std::vector<std::string> dirs;            // real paths of the module directories
    std::map<std::string, std::string> registered;  // real path -> registered name
};

place_rules rules_of(const module_places& places, const std::vector<registered_module>& registered)
{
    place_rules rules;
    if (!places.startup.empty())
        real_path(places.startup, rules.startup);
    for (const std::string& entry : split_dirs(places.dirs)) {
        std::string directory;
        if (real_path(entry, directory))
            rules.dirs.push_back(directory);
    }
    for (const registered_module& module : registered) {
        std::string real;
        if (real_path(module.path, real))
            rules.registered.emplace(real, module.name);
    }
    return rules;
}

bool in_module_place(const std::string& real, const place_rules& rules)
{
    if (real == rules.startup || rules.registered.count(real) != 0)
        return true;
    return std::any_of(rules.dirs.begin(), rules.dirs.end(),
                       [&](const std::string& directory) { return inside(real, directory); });
}

bool allowed_by(const std::string& path, const place_rules& rules, std::string& resolved)
{
    std::string real;
    if (!owned_safely(path, real) || !in_module_place(real, rules) || !on_system_file_system(real))
        return false;
    if (!file_exports_function(real, "C_GetFunctionList"))
        return false;
    resolved = real;
    return true;
}

std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool shared_library_name(const std::string& name)
{
    std::size_t at = name.find(".so");
    return at != std::string::npos && at > 0 && (at + 3 == name.size() || name[at + 3] == '.');
}

// Shared libraries below `directory`, without following links to directories.
void scan_directory(const std::string& directory, int depth, int& budget, std::vector<std::string>& found)
{
    directory_handle listing(opendir(directory.c_str()));
    if (!listing)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing.get())) {
        if (--budget < 0)
            break;
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "." || name == "..")
            continue;
        std::string path = directory + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode) && depth < scan_depth)
            scan_directory(path, depth + 1, budget, found);
        else if (!S_ISDIR(info.st_mode) && shared_library_name(name))
            found.push_back(path);
    }
}

class module_list_t {
public:
    explicit module_list_t(const place_rules& rules) : _rules(rules) {}

    void offer(const std::string& path, const std::string& name = "")
    {
        std::string real;
        if (!allowed_by(path, _rules, real) || !_seen.insert(real).second)
            return;
        auto registered = _rules.registered.find(real);
        std::string shown = !name.empty() ? name : registered != _rules.registered.end() ? registered->second
                                                                                            : base_name(path);
        _modules.push_back({shown, path});
    }
    std::vector<listed_module> take() { return std::move(_modules); }

private:
    const place_rules& _rules;
    std::set<std::string> _seen;  // real paths
    std::vector<listed_module> _modules;
};

}  // namespace

bool module_path_allowed(const std::string& path, const module_places& places, std::string& resolved)
{
    return allowed_by(path, rules_of(places, registered_modules(places.registry)), resolved);
}

// Only a place a module may come from is answered for: elsewhere a page could learn with it
// which files exist.
bool module_missing_in_place(const std::string& path, const module_places& places)
{
    struct stat info {};
    if (path.empty() || path[0] != '/' || lstat(path.c_str(), &info) == 0 || errno != ENOENT)
        return false;
    if (path == places.startup)
        return true;
    for (const registered_module& module : registered_modules(places.registry))
        if (path == module.path)
            return true;
    std::string folder;
    if (!real_path(path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)), folder))
        return false;
    const place_rules rules = rules_of(places, {});
    return std::any_of(rules.dirs.begin(), rules.dirs.end(), [&](const std::string& directory) {
        return folder == directory || inside(folder, directory);
    });
}

std::vector<listed_module> list_modules(const module_places& places)
{
    std::vector<registered_module> registered = registered_modules(places.registry);
    place_rules rules = rules_of(places, registered);
    module_list_t list(rules);
    if (!places.startup.empty())
        list.offer(places.startup);
    for (const registered_module& module : registered)
        list.offer(module.path, module.name);
    int budget = scan_entries;
    for (const std::string& directory : rules.dirs) {
        std::vector<std::string> found;
        scan_directory(directory, 0, budget, found);
        for (const std::string& path : found)
            list.offer(path);
    }
    return list.take();
}
