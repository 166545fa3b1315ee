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
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "local_cert.h"
#include "openssl_owners.h"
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

bool holds_bytes(const ASN1_STRING* text, const void* bytes, int size)
{
    return ASN1_STRING_length(text) == size && std::memcmp(ASN1_STRING_get0_data(text), bytes, size) == 0;
}

bool is_loopback_address(const GENERAL_NAME* name)
{
    static const unsigned char address_and_mask[] = {127, 0, 0, 1, 255, 255, 255, 255};
    return name->type == GEN_IPADD && holds_bytes(name->d.iPAddress, address_and_mask, sizeof address_and_mask);
}

bool is_localhost(const GENERAL_NAME* name)
{
    return name->type == GEN_DNS && holds_bytes(name->d.dNSName, "localhost", 9);
}

std::string basic_constraints_problem(X509* ca)
{
    openssl_ptr<BASIC_CONSTRAINTS> basic(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_basic_constraints, nullptr, nullptr)));
    if (!basic || !basic->ca)
        return "it is not a CA";
    if (basic->pathlen == nullptr || ASN1_INTEGER_get(basic->pathlen) != 0)
        return "its path length is not limited to 0";
    return "";
}

// A name form without a permitted subtree is not constrained at all, so the two must be all there is.
std::string name_constraints_problem(X509* ca)
{
    int critical = 0;
    openssl_ptr<NAME_CONSTRAINTS> names(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, &critical, nullptr)));
    if (!names)
        return "it has no name constraints";
    if (critical != 1)
        return "its name constraints are not critical";
    const int count = sk_GENERAL_SUBTREE_num(names->permittedSubtrees);
    bool address = false;
    bool localhost = false;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(names->permittedSubtrees, i)->base;
        address = address || is_loopback_address(base);
        localhost = localhost || is_localhost(base);
    }
    if (count != 2 || !address || !localhost)
        return "it does not permit exactly 127.0.0.1 and localhost";
    return "";
}

openssl_ptr<X509> read_pem_certificate(const std::string& path)
{
    openssl_ptr<BIO> file(BIO_new_file(path.c_str(), "r"));
    openssl_ptr<X509> cert(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

// A private copy of the checked certificate for certutil, removed again by the destructor.
class checked_copy_t {
public:
    explicit checked_copy_t(X509* cert)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tokenbridge-ca-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return;
        _path = pattern;
        unsigned char* der = nullptr;
        const int size = i2d_X509(cert, &der);
        _written = size > 0 && ::write(fd, der, static_cast<size_t>(size)) == size;
        OPENSSL_free(der);
        ::close(fd);
    }
    ~checked_copy_t()
    {
        if (!_path.empty())
            ::unlink(_path.c_str());
    }
    checked_copy_t(const checked_copy_t&) = delete;
    checked_copy_t& operator=(const checked_copy_t&) = delete;

    // Empty when it could not be written.
    std::string path() const { return _written ? _path : ""; }

private:
    std::string _path;
    bool _written = false;
};

}  // namespace

std::string local_ca_problem(X509* ca)
{
    std::string problem = basic_constraints_problem(ca);
    if (problem.empty())
        problem = name_constraints_problem(ca);
    ERR_clear_error();
    return problem;
}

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
    const openssl_ptr<X509> cert = read_pem_certificate(ca);
    const std::string problem = cert ? local_ca_problem(cert.get()) : "it holds no PEM certificate";
    if (!problem.empty()) {
        std::fprintf(stderr,
                     "tokenbridge trust: %s is not a CA for 127.0.0.1 and localhost alone (%s); nothing was "
                     "installed. Run `tokenbridge cert --renew` to make one\n",
                     ca.c_str(), problem.c_str());
        return exit_failure;
    }
    const checked_copy_t checked(cert.get());
    if (checked.path().empty()) {
        std::fprintf(stderr, "tokenbridge trust: cannot write a copy of %s for certutil\n", ca.c_str());
        return exit_failure;
    }
    std::printf("Trusting %s (\"%s\") for 127.0.0.1 and localhost in:\n", ca.c_str(), local_ca_nickname);
    if (!trust_local_ca(home, checked.path()))
        return exit_failure;
    std::printf("Restart the browser for it to take effect.\n");
    return exit_success;
}
