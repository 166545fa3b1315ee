/*
 * Reads p11-kit's module registry from its configuration files without loading any module.
 * registered_modules first lets read_user_mode decide, from the global and then the user's
 * pkcs11.conf, whether the user's directory counts and whether the other two are skipped. It then
 * merges the "NAME.module" files of each directory through merge_directory, read_config and
 * parse_config, and drops entries with no module or not enabled for this program. Each setting is
 * kept from the first directory that has it, so the order of the merge_directory calls sets
 * precedence.
 */
#include "module_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

// p11-kit's own places, from its pkg-config file (see CMakeLists.txt).
#if !defined(TB_P11_MODULE_PATH) || !defined(TB_P11_PACKAGE_CONFIGS) || !defined(TB_P11_SYSCONFDIR)
#error "p11-kit's directories are not defined"
#endif

namespace {

using config_t = std::map<std::string, std::string>;

// No configuration file is anywhere near this; a larger one registers nothing.
constexpr std::size_t config_limit = 64 * 1024;

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool valid_key(const std::string& key)
{
    if (key.empty())
        return false;
    for (unsigned char c : key)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

// Only the first colon splits, so "module: /a/b:c.so" gives key "module" and value "/a/b:c.so". A
// repeated key replaces the earlier value. False at the first line without a colon or with a bad
// key; every caller then drops `config` whole.
bool parse_config(const std::string& text, config_t& config)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        std::string key = trimmed(line.substr(0, colon));
        if (!valid_key(key))
            return false;
        config[key] = trimmed(line.substr(colon + 1));
    }
    return true;
}

struct file_descriptor {
    int fd;
    ~file_descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A missing file reads as empty, as p11-kit reads it; false for a file that cannot be read whole.
bool read_small_file(const std::string& path, std::string& text)
{
    text.clear();
    // O_NONBLOCK keeps a FIFO under a config name from blocking the open; the S_ISREG test below
    // then refuses it.
    file_descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return errno == ENOENT;
    struct stat info {};
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > config_limit)
        return false;
    char buffer[4096];
    ssize_t got = 0;
    // The size was checked before reading, but the file may grow meanwhile. Once the text passes
    // the limit the loop stops with `got` still positive, so the result is false, as it is for a
    // read error.
    while ((got = read(file.fd, buffer, sizeof buffer)) > 0 && text.size() <= config_limit)
        text.append(buffer, static_cast<std::size_t>(got));
    return got == 0 && text.size() <= config_limit;
}

bool read_config(const std::string& path, config_t& config)
{
    std::string text;
    return read_small_file(path, text) && parse_config(text, config);
}

const std::string suffix = ".module";

// "NAME.module", NAME starting with a letter or digit; the NAME, or "" for any other file name.
std::string config_name(const std::string& file)
{
    // Example: "opensc.module" gives "opensc"; ".module" alone is too short and "_x.module" starts
    // with neither letter nor digit, so both give "".
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        !std::isalnum(static_cast<unsigned char>(file[0])))
        return "";
    return file.substr(0, file.size() - suffix.size());
}

// Each module's settings from the files of `directory`, a setting taken only where `configs` lacks it.
void merge_directory(const std::string& directory, std::map<std::string, config_t>& configs)
{
    directory_handle listing(opendir(directory.c_str()));
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing.get())) {
        std::string name = config_name(entry->d_name);
        config_t config;
        // A file that is unreadable, too large or has a bad line is skipped whole and creates no
        // entry.
        if (name.empty() || !read_config(directory + "/" + entry->d_name, config))
            continue;
        // emplace keeps a key already present, so precedence is per setting, not per file: a
        // user's file holding only "enable-in" still takes "module" from the system's file of the
        // same name.
        config_t& merged = configs[name];
        for (const auto& [key, value] : config)
            merged.emplace(key, value);
    }
}

enum class user_mode_t { none, merge, only };

user_mode_t user_mode(const config_t& config, user_mode_t fallback)
{
    auto it = config.find("user-config");
    if (it == config.end())
        return fallback;
    if (it->second == "merge")
        return user_mode_t::merge;
    if (it->second == "only" || it->second == "override")
        return user_mode_t::only;
    // "none", and any value p11-kit would refuse: the user's files are not trusted then.
    return user_mode_t::none;
}

// An empty user_dir means none. A missing global file reads as empty and so defaults to merge; an
// unreadable or malformed one turns the user's files off. The user's own pkcs11.conf may then
// change the mode, e.g. global "merge" and user "only" gives only.
user_mode_t read_user_mode(const registry_places& places)
{
    config_t global;
    if (places.user_dir.empty() || !read_config(places.system_conf, global))
        return user_mode_t::none;
    user_mode_t mode = user_mode(global, user_mode_t::merge);
    config_t own;
    if (mode == user_mode_t::none || !read_config(places.user_conf, own))
        return user_mode_t::none;
    return user_mode(own, mode);
}

// Items are split at commas, spaces and tabs, and empty ones are skipped: "a, b" yields "a", an
// empty item between ',' and ' ', then "b".
bool lists(const std::string& programs, const std::string& program)
{
    std::size_t start = 0;
    while (start < programs.size()) {
        std::size_t end = programs.find_first_of(", \t", start);
        if (end == std::string::npos)
            end = programs.size();
        if (programs.compare(start, end - start, program) == 0 && end > start)
            return true;
        start = end + 1;
    }
    return false;
}

// Example: with "enable-in: firefox" only a program named firefox sees the module; with
// "disable-in: firefox" every program but firefox does; with neither, all do.
bool enabled_here(const config_t& config, const std::string& program)
{
    auto enable = config.find("enable-in");
    auto disable = config.find("disable-in");
    if (enable != config.end() && disable != config.end())
        return false;  // p11-kit refuses such a module
    if (enable != config.end())
        return lists(enable->second, program);
    return disable == config.end() || !lists(disable->second, program);
}

// HOME counts only when absolute; otherwise the password entry of the real user ID, or "" when
// there is none.
std::string home_directory()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/')
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

}  // namespace

registry_places registry_places::system()
{
    registry_places places;
    places.package_dir = TB_P11_PACKAGE_CONFIGS;
    places.system_dir = TB_P11_SYSCONFDIR "/pkcs11/modules";
    places.system_conf = TB_P11_SYSCONFDIR "/pkcs11/pkcs11.conf";
    places.module_path = TB_P11_MODULE_PATH;
    places.program = program_invocation_short_name;
    std::string home = home_directory();
    // AT_SECURE is nonzero for setuid, setgid or capability-raising runs. These, root and
    // P11_NO_USER_CONFIG leave user_dir empty, which read_user_mode reads as none.
    bool user_files = getuid() != 0 && getauxval(AT_SECURE) == 0 && std::getenv("P11_NO_USER_CONFIG") == nullptr;
    if (user_files && !home.empty()) {
        places.user_dir = home + "/.config/pkcs11/modules";
        places.user_conf = home + "/.config/pkcs11/pkcs11.conf";
    }
    return places;
}

// The std::map keeps names sorted, which gives the sorted result. A relative "module" value such
// as "x.so" becomes module_path + "/x.so".
std::vector<registered_module> registered_modules(const registry_places& places)
{
    std::map<std::string, config_t> configs;
    user_mode_t mode = read_user_mode(places);
    if (mode != user_mode_t::none)
        merge_directory(places.user_dir, configs);
    if (mode != user_mode_t::only) {
        merge_directory(places.system_dir, configs);
        merge_directory(places.package_dir, configs);
    }
    std::vector<registered_module> modules;
    for (const auto& [name, config] : configs) {
        auto module = config.find("module");
        if (module == config.end() || module->second.empty() || !enabled_here(config, places.program))
            continue;
        const std::string& file = module->second;
        modules.push_back({name, file[0] == '/' ? file : places.module_path + "/" + file});
    }
    return modules;
}
