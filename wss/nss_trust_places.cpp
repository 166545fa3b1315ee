// Where the user's browsers keep their NSS databases: Chromium's fixed folders and the profiles
// of every Firefox profiles.ini.
#include "nss_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace {

// Far beyond any real profiles.ini; a bigger file is not one.
constexpr off_t max_profiles_ini = 1 << 20;

// The database files certutil opens or makes in a folder.
const char* const database_files[] = {"cert9.db", "key4.db", "pkcs11.txt"};

// Strips spaces, tabs and carriage returns from both ends, so " a=b\r" gives "a=b" and an
// all-blank line gives an empty view.
std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Accepts "Profile" followed by one or more digits and nothing else. "Profile0" and "Profile12"
// pass; "Profile" fails the size test, and "ProfileX" and "Profiles" fail the digit test.
bool is_profile_section(const std::string& name)
{
    return name.size() > 7 && name.compare(0, 7, "Profile") == 0 &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
}

// Flags a ".." only when it is a whole slash-separated step: the entire path, a leading "../", an
// inner "/../" or a trailing "/..". Names such as "a..b" or "..x" do not count.
bool has_parent_step(const std::string& path)
{
    return path == ".." || path.compare(0, 3, "../") == 0 || path.find("/../") != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

using sections_t = std::map<std::string, std::map<std::string, std::string>>;

// The sections of an INI text; false with `error` at the first line that is none of its forms.
bool read_sections(std::string_view text, sections_t& sections, std::string& error)
{
    // A UTF-8 byte order mark is dropped so that a first line "[General]" is still read as a
    // section header.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.remove_prefix(3);
    std::string section;
    bool in_section = false;
    // `number` counts every line, including blank and comment lines, so the error names the line
    // as an editor shows it.
    for (size_t number = 1; !text.empty(); ++number) {
        const size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline consumes the rest of the text and ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        // This test comes before the '=' test, so "[a=b]" is a section. "[]" is too short and
        // falls through to the error branch.
        if (line[0] == '[' && line.back() == ']' && line.size() > 2) {
            section = std::string(line.substr(1, line.size() - 2));
            in_section = true;
            // Creates the section even when no keys follow, so an empty section is still present
            // in the map.
            sections[section];
        } else if (equals != std::string_view::npos && equals > 0 && in_section) {
            // A repeated key keeps its last value. A key before any header, or a line starting
            // with '=', reaches the error branch instead.
            sections[section][std::string(trimmed(line.substr(0, equals)))] = std::string(trimmed(line.substr(equals + 1)));
        } else {
            error = "line " + std::to_string(number) + " is neither a [section], a key=value in one nor a comment";
            return false;
        }
    }
    return true;
}

// The profile of one [ProfileN] section; false with `error` when its keys break the rules.
bool profile_of(const std::string& section, std::map<std::string, std::string>& keys, const std::string& root,
                firefox_profile_t& profile, std::string& error)
{
    // The map's operator[] inserts an empty value for a missing key, so a missing key and an empty
    // one are handled alike. This is why `keys` is not const.
    const std::string& path = keys["Path"];
    const std::string& relative = keys["IsRelative"];
    if (path.empty() || (relative != "0" && relative != "1"))
        return error = "[" + section + "] needs Path= and IsRelative=0 or 1", false;
    // A relative Path must stay under the root: "abc.default" passes, while "/abc" and "abc/../x"
    // are refused.
    if (relative == "1" && (path[0] == '/' || has_parent_step(path)))
        return error = "[" + section + "] has a relative Path= that leaves its folder", false;
    if (relative == "0" && path[0] != '/')
        return error = "[" + section + "] has an absolute Path= that does not start with /", false;
    // Without a Name key, the section name is used, so a nameless [Profile1] is labelled
    // "Profile1".
    profile.name = keys["Name"].empty() ? section : keys["Name"];
    // With root "/home/u/.mozilla/firefox", "IsRelative=1" and "Path=abc.default", the folder is
    // "/home/u/.mozilla/firefox/abc.default". An absolute Path is taken as it is.
    profile.dir = relative == "1" ? root + "/" + path : path;
    return true;
}

bool is_directory(const std::string& path)
{
    struct stat info{};
    // stat follows links, so a link to a folder counts as a folder here, unlike in
    // ownership_problem.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Why a file or folder, looked at without following a link, is not the user's own.
std::string ownership_problem(const std::string& path, bool folder)
{
    struct stat info{};
    // A missing entry gives no problem; only what exists is judged.
    if (::lstat(path.c_str(), &info) != 0)
        return "";
    if (S_ISLNK(info.st_mode))
        return path + " is a symbolic link";
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return path + (folder ? " is not a folder" : " is not a regular file");
    // Compared with the effective user ID, the same account that runs certutil and reads the
    // files.
    if (info.st_uid != ::geteuid())
        return path + " belongs to another account";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by other accounts";
    return "";
}

// Whoever may rename entries in the folder above could swap the checked folder after the check.
std::string parent_problem(const std::string& dir)
{
    const size_t slash = dir.find_last_of('/');
    // "/home/u/db" gives "/home/u"; "/db", or a path with no slash at all, gives "/".
    const std::string parent = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    struct stat info{};
    if (::stat(parent.c_str(), &info) != 0)
        return "";
    // Besides the user's own parent, a root-owned parent such as /home is accepted.
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return parent + " belongs to another account";
    // With the sticky bit set, as on /tmp, other accounts cannot rename entries they do not own,
    // so a shared writable parent passes only when it has that bit.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return parent + " is writable by other accounts";
    return "";
}

std::string database_problem(const std::string& dir)
{
    // Checks run in order (folder, parent, then each database file), and each runs only while
    // `problem` is still empty, so the first problem found is the one reported.
    std::string problem = ownership_problem(dir, true);
    if (problem.empty())
        problem = parent_problem(dir);
    for (const char* file : database_files) {
        if (problem.empty())
            problem = ownership_problem(dir + "/" + file, false);
    }
    return problem;
}

// The whole of a profiles.ini that is the user's own regular file; false when there is none.
bool read_own_file(const std::string& path, std::string& text, std::string& error)
{
    // O_NOFOLLOW makes open fail on a symbolic link, so a linked profiles.ini is reported as
    // unreadable rather than followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT && (error = path + " cannot be read", false);
    struct stat info{};
    // The checks use fstat on the opened descriptor, so the file judged is the one read. The size
    // limit is strict: a file of exactly 1 MiB is refused.
    const bool own = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                     (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size < max_profiles_ini;
    text.resize(own ? static_cast<size_t>(info.st_size) : 0);
    // A single read must return the whole size; a short read counts as failure.
    const bool read = own && ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!read)
        error = path + " is not the user's own small regular file";
    return read;
}

void add_chromium(const std::string& dir, const std::string& browser, bool installed,
                  std::vector<nss_database_t>& dbs)
{
    // A browser that is not installed adds nothing. An installed one is listed even before its
    // database folder exists.
    if (installed)
        dbs.push_back({dir, browser, database_problem(dir), true});
}

void add_firefox(const std::string& root, std::vector<nss_database_t>& dbs)
{
    const std::string ini = root + "/profiles.ini";
    std::string text;
    std::string error;
    std::vector<firefox_profile_t> profiles;
    // A missing profiles.ini adds nothing. An unreadable or malformed one adds a single entry for
    // the ini path, carrying the error and false.
    if (!read_own_file(ini, text, error) || !read_profiles_ini(text, root, profiles, error)) {
        if (!error.empty())
            dbs.push_back({ini, "Firefox profiles", error, false});
        return;
    }
    for (const firefox_profile_t& profile : profiles)
        dbs.push_back({profile.dir, "Firefox profile " + profile.name, database_problem(profile.dir),
                       is_directory(profile.dir)});
}

}  // namespace

browser_homes_t browser_homes_t::from_environment()
{
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Without HOME, `home` is empty, which nss_databases treats as nothing to look at and the
    // watcher's constructor treats as a reason to start no thread.
    browser_homes_t homes{home != nullptr ? home : "", ""};
    // XDG_CONFIG_HOME is used only when it is absolute; otherwise, or when unset, the config home
    // is HOME + "/.config", such as "/home/u/.config".
    homes.config_home = config != nullptr && config[0] == '/' ? config : homes.home + "/.config";
    return homes;
}

bool read_profiles_ini(std::string_view text, const std::string& root, std::vector<firefox_profile_t>& profiles,
                       std::string& error)
{
    sections_t sections;
    if (!read_sections(text, sections, error))
        return false;
    std::vector<firefox_profile_t> found;
    // Sections other than [ProfileN], such as [General], are skipped.
    for (auto& [name, keys] : sections) {
        if (!is_profile_section(name))
            continue;
        firefox_profile_t profile;
        if (!profile_of(name, keys, root, profile, error))
            return false;
        found.push_back(profile);
    }
    // Profiles are collected in `found` and appended only after every section passes, so one bad
    // section leaves `profiles` untouched. Appending rather than replacing lets callers gather
    // several roots into one vector.
    profiles.insert(profiles.end(), found.begin(), found.end());
    return true;
}

std::vector<std::string> firefox_profile_roots(const browser_homes_t& homes)
{
    const std::string& home = homes.home;
    return {home + "/.mozilla/firefox",
            homes.config_home + "/mozilla/firefox",
            home + "/snap/firefox/common/.mozilla/firefox",
            home + "/.var/app/org.mozilla.firefox/.mozilla/firefox",
            home + "/.var/app/org.mozilla.firefox/config/mozilla/firefox"};
}

std::vector<nss_database_t> nss_databases(const browser_homes_t& homes)
{
    std::vector<nss_database_t> dbs;
    if (homes.home.empty())
        return dbs;
    const std::string& home = homes.home;
    // Chromium reads its database whether or not one was ever made; an installed one gets it.
    add_chromium(home + "/.pki/nssdb", "Chromium", true, dbs);
    // Snap and flatpak copies count as installed when their application folder exists.
    add_chromium(home + "/snap/chromium/current/.pki/nssdb", "Chromium (snap)", is_directory(home + "/snap/chromium/current"),
                 dbs);
    add_chromium(home + "/.var/app/org.chromium.Chromium/.pki/nssdb", "Chromium (flatpak)",
                 is_directory(home + "/.var/app/org.chromium.Chromium"), dbs);
    for (const std::string& root : firefox_profile_roots(homes))
        add_firefox(root, dbs);
    return dbs;
}

std::vector<std::string> browser_watch_files(const browser_homes_t& homes, const std::vector<nss_database_t>& known)
{
    // A new Chromium install, a changed profiles.ini, or a write to a known database's cert9.db
    // each changes the stat text the watcher compares.
    std::vector<std::string> files{homes.home + "/snap/chromium/current", homes.home + "/.var/app/org.chromium.Chromium"};
    for (const std::string& root : firefox_profile_roots(homes))
        files.push_back(root + "/profiles.ini");
    for (const nss_database_t& db : known)
        files.push_back(db.dir + "/cert9.db");
    return files;
}
