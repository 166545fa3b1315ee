#include "nss_trust.h"

#include "command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "local_cert.h"
#include "pub_settings.h"

namespace {

// More than any real database holds: a guard against a certutil that never reports "not found".
constexpr int max_removals = 64;

bool exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> firefox_profiles(const std::string& profiles_dir)
{
    std::vector<std::string> found;
    DIR* dir = ::opendir(profiles_dir.c_str());
    if (dir == nullptr)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && exists(profiles_dir + "/" + name + "/cert9.db"))
            found.push_back("sql:" + profiles_dir + "/" + name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

std::string chromium_db(const std::string& home)
{
    return home + "/.pki/nssdb";
}

// Chromium reads its database whether or not one was ever made; an empty one is created.
bool ensure_chromium_db(const std::string& home, std::string& output)
{
    const std::string dir = chromium_db(home);
    if (exists(dir + "/cert9.db"))
        return true;
    if (!make_directories(dir, 0700))
        return output = "cannot create " + dir, false;
    return run_certutil({"-N", "-d", "sql:" + dir, "--empty-password"}, output) == 0;
}

void remove_all(const std::string& db)
{
    std::string output;
    for (int i = 0; i < max_removals; ++i)
        if (run_certutil({"-D", "-d", db, "-n", local_ca_nickname}, output) != 0)
            return;
}

void report(const std::string& db, bool ok, const std::string& output)
{
    if (ok)
        std::printf("  %s\n", db.c_str());
    else
        std::fprintf(stderr, "  %s: failed: %s\n", db.c_str(), output.c_str());
}

// The child's end: certutil with its output on the pipe, or exit 127 when it cannot start.
[[noreturn]] void exec_certutil(const std::vector<std::string>& args, int out)
{
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("certutil"));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp("certutil", argv.data());
    _exit(127);
}

}  // namespace

std::vector<std::string> nss_databases(const std::string& home)
{
    std::vector<std::string> dbs{"sql:" + chromium_db(home)};
    for (const char* profiles : {"/.mozilla/firefox", "/snap/firefox/common/.mozilla/firefox"}) {
        const std::vector<std::string> found = firefox_profiles(home + profiles);
        dbs.insert(dbs.end(), found.begin(), found.end());
    }
    return dbs;
}

int run_certutil(const std::vector<std::string>& args, std::string& output)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0)
        exec_certutil(args, pipe_fds[1]);
    ::close(pipe_fds[1]);
    output.clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0;) {
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool trust_local_ca(const std::string& home, const std::string& ca_file)
{
    std::string output;
    bool all = ensure_chromium_db(home, output);
    if (!all)
        report("sql:" + chromium_db(home), false, output);
    for (const std::string& db : nss_databases(home)) {
        if (!exists(db.substr(4) + "/cert9.db"))
            continue;
        remove_all(db);
        const bool ok = run_certutil({"-A", "-d", db, "-n", local_ca_nickname, "-t", "C,,", "-i", ca_file}, output) == 0;
        report(db, ok, output);
        all = all && ok;
    }
    return all;
}

bool untrust_local_ca(const std::string& home)
{
    for (const std::string& db : nss_databases(home)) {
        if (!exists(db.substr(4) + "/cert9.db"))
            continue;
        remove_all(db);
        report(db, true, "");
    }
    return true;
}

int trust_command(const settings_t& settings, const std::vector<std::string>& args)
{
    const bool remove = args.size() == 1 && args[0] == "--remove";
    if (!args.empty() && !remove) {
        std::fprintf(stderr, "usage: tokenbridge trust [--remove]\n");
        return exit_usage;
    }
    std::string probe;
    if (run_certutil({"-H"}, probe) == 127) {
        std::fprintf(stderr, "tokenbridge trust: certutil not found; install the package libnss3-tools\n");
        return exit_failure;
    }
    const char* home_env = std::getenv("HOME");
    const std::string home = home_env != nullptr ? home_env : "";
    if (home.empty()) {
        std::fprintf(stderr, "tokenbridge trust: HOME is not set\n");
        return exit_failure;
    }
    if (remove) {
        std::printf("Removed \"%s\" from:\n", local_ca_nickname);
        return untrust_local_ca(home) ? exit_success : exit_failure;
    }
    const std::string ca = local_cert_files(data_directory(settings)).ca;
    if (::access(ca.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "tokenbridge trust: %s is missing; run `tokenbridge cert` first\n", ca.c_str());
        return exit_failure;
    }
    std::printf("Trusting %s (\"%s\") for 127.0.0.1 and localhost in:\n", ca.c_str(), local_ca_nickname);
    if (!trust_local_ca(home, ca))
        return exit_failure;
    std::printf("Restart the browser for it to take effect.\n");
    return exit_success;
}
