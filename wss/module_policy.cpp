#include "module_policy.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <sstream>


namespace {

// Kernel views of processes and devices: a "file" there may be a terminal, a pipe or another
// process's memory, and opening one can block the service.
const char* const virtual_trees[] = {"/proc", "/dev", "/sys"};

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

bool in_module_dirs(const std::string& file, const std::string& dirs)
{
    if (dirs.empty())
        return true;
    std::istringstream list(dirs);
    std::string entry;
    while (std::getline(list, entry, ':')) {
        std::string directory;
        if (!entry.empty() && real_path(entry, directory) && inside(file, directory))
            return true;
    }
    return false;
}

}  // namespace

bool module_path_allowed(const std::string& path, const std::string& module_dirs, std::string& resolved)
{
    if (path.empty() || in_virtual_tree(path))
        return false;
    std::string real;
    if (!real_path(path, real) || in_virtual_tree(real))
        return false;
    struct stat info {};
    if (stat(real.c_str(), &info) != 0 || !root_owned_file(info))
        return false;
    if (!parents_root_owned(real) || !in_module_dirs(real, module_dirs))
        return false;
    resolved = real;
    return true;
}
