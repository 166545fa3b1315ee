#include "nss_trust.h"

#include "command_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "local_cert.h"
#include "pub_settings.h"

// Passed to posix_spawnp so certutil runs with the service's environment, PATH included.
extern char** environ;

namespace {

// More than any real database holds: a guard against a certutil that never reports "not found".
constexpr int max_removals = 64;

bool exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// certutil's name for a database in the SQLite format: "/x/nssdb" gives "sql:/x/nssdb".
std::string sql(const std::string& dir)
{
    return "sql:" + dir;
}

// Removes every certificate under the local CA's nickname; true when there was one.
bool remove_all(const std::string& dir)
{
    std::string output;
    int removed = 0;
    // Each certutil -D removes one certificate under the nickname and fails once none is left;
    // max_removals ends the loop should it never fail.
    while (removed < max_removals && run_certutil({"-D", "-d", sql(dir), "-n", local_ca_nickname}, output) == 0)
        ++removed;
    return removed > 0;
}

// The folder is made with mode 0700 first; the comma expression sets the reason and returns false.
// --empty-password lets the browser open the new database without asking for a password.
bool create_database(const std::string& dir, std::string& output)
{
    if (!make_directories(dir, 0700))
        return output = "cannot create " + dir, false;
    return run_certutil({"-N", "-d", sql(dir), "--empty-password"}, output) == 0;
}

bool holds_bytes(const ASN1_STRING* text, const void* bytes, int size)
{
    return ASN1_STRING_length(text) == size && std::memcmp(ASN1_STRING_get0_data(text), bytes, size) == 0;
}

bool is_loopback_address(const GENERAL_NAME* name)
{
    // An iPAddress name constraint stores the address followed by its mask, so all eight bytes
    // must match to permit just the single host 127.0.0.1.
    static const unsigned char address_and_mask[] = {127, 0, 0, 1, 255, 255, 255, 255};
    return name->type == GEN_IPADD && holds_bytes(name->d.iPAddress, address_and_mask, sizeof address_and_mask);
}

bool is_localhost(const GENERAL_NAME* name)
{
    // The length must be exactly 9, so neither "localhost." nor "sub.localhost" matches.
    return name->type == GEN_DNS && holds_bytes(name->d.dNSName, "localhost", 9);
}

std::string basic_constraints_problem(X509* ca)
{
    openssl_ptr<BASIC_CONSTRAINTS> basic(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_basic_constraints, nullptr, nullptr)));
    if (!basic || !basic->ca)
        return "it is not a CA";
    // A missing pathLenConstraint means no limit, so it must be present and equal 0.
    if (basic->pathlen == nullptr || ASN1_INTEGER_get(basic->pathlen) != 0)
        return "its path length is not limited to 0";
    return "";
}

// A name form without a permitted subtree is not constrained at all, so the two must be all there is.
std::string name_constraints_problem(X509* ca)
{
    // X509_get_ext_d2i sets `critical` to 1 for a critical extension and 0 for a non-critical one.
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

}  // namespace

std::string local_ca_problem(X509* ca)
{
    // Name constraints are checked only once basic constraints pass, so the first problem found is
    // the one reported.
    std::string problem = basic_constraints_problem(ca);
    if (problem.empty())
        problem = name_constraints_problem(ca);
    // Decoding may leave entries in OpenSSL's per-thread error queue; clearing it keeps them from
    // showing up in later OpenSSL error reports.
    ERR_clear_error();
    return problem;
}

namespace {

// The pipe's write end becomes the child's output; its signal mask is cleared, since the service
// blocks its stop signals in every thread and a child would inherit that.
int spawn_certutil(const std::vector<std::string>& args, int out, pid_t& child)
{
    // argv points into `args`, which stays alive through the spawn; the const_casts only satisfy
    // posix_spawnp's char* const[] parameter.
    std::vector<char*> argv{const_cast<char*>("certutil")};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr both go into the pipe, so `output` holds certutil's error messages as
    // well.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // posix_spawnp returns an error number rather than setting errno; run_certutil turns any
    // nonzero one into 127.
    const int error = ::posix_spawnp(&child, "certutil", &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

std::string read_all(int fd)
{
    std::string output;
    char buffer[4096];
    // Reads to end of file, retrying reads a signal interrupted; any other error ends the read
    // with what was gathered so far.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    return output;
}

const char* outcome_text(trust_outcome_t outcome)
{
    switch (outcome) {
    case trust_outcome_t::already: return "already trusted";
    case trust_outcome_t::added: return "added";
    case trust_outcome_t::created: return "database created, added";
    case trust_outcome_t::refused: return "left alone";
    case trust_outcome_t::failed: return "failed";
    }
    return "";
}

void report(const nss_database_t& db, const std::string& what, const std::string& why)
{
    // Lines with a reason go to stderr, the rest to stdout; an "already" outcome is given no
    // reason, so it always goes to stdout.
    FILE* out = why.empty() ? stdout : stderr;
    std::fprintf(out, "  %s  %s: %s%s%s\n", db.browser.c_str(), db.dir.c_str(), what.c_str(), why.empty() ? "" : ": ",
                 why.c_str());
}

// Trusts `ca` in every database; false when one failed. `changed` says whether any database changed.
bool trust_everywhere(const browser_homes_t& homes, X509* ca, const std::string& der_file, bool& changed)
{
    bool all = true;
    for (const nss_database_t& db : nss_databases(homes)) {
        std::string output;
        const trust_outcome_t outcome = trust_in(db, ca, der_file, output);
        report(db, outcome_text(outcome), outcome == trust_outcome_t::already ? "" : output);
        // `changed` is only ever set here, never cleared, so the caller starts it false. A refused
        // database leaves `all` true; only a failed one clears it.
        changed = changed || outcome == trust_outcome_t::added || outcome == trust_outcome_t::created;
        all = all && outcome != trust_outcome_t::failed;
    }
    return all;
}

// The marker goes first, so the service stops adding the CA before databases are cleaned.
// Databases with a problem or without cert9.db are skipped, and the command succeeds even when
// nothing was removed.
int untrust_command(const browser_homes_t& homes, const std::string& marker)
{
    ::unlink(marker.c_str());
    int removed = 0;
    for (const nss_database_t& db : nss_databases(homes)) {
        if (!db.problem.empty() || !exists(db.dir + "/cert9.db"))
            continue;
        const bool held = remove_all(db.dir);
        report(db, held ? "removed" : "not there", "");
        removed += held ? 1 : 0;
    }
    if (removed == 0)
        std::printf("No database held \"%s\"; nothing was removed.\n", local_ca_nickname);
    else
        std::printf("Removed \"%s\" from %d database%s. Restart the browser for it to take effect.\n",
                    local_ca_nickname, removed, removed == 1 ? "" : "s");
    return exit_success;
}

// Only the file's existence matters to the service; its text is for a person who finds it. A
// failing fclose also counts as failure.
bool write_marker(const std::string& marker)
{
    FILE* file = std::fopen(marker.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fputs("`tokenbridge trust` is in force: the service trusts the local CA in browser databases made later.\n",
               file);
    return std::fclose(file) == 0;
}

}  // namespace

int run_certutil(const std::vector<std::string>& args, std::string& output)
{
    output.clear();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    pid_t child = -1;
    const int error = spawn_certutil(args, pipe_fds[1], child);
    ::close(pipe_fds[1]);
    // The write end was closed above, so read_all sees end of file once certutil exits; reading
    // before waiting keeps a child with much output from blocking on a full pipe.
    output = read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    // After a failed spawn the pipe gave end of file at once, so `output` is empty here.
    if (error != 0)
        return 127;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal gives -1, as a failed wait does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

local_ca_t read_local_ca(const std::string& file)
{
    local_ca_t ca{read_pem_certificate(file), ""};
    ca.problem = ca.cert ? local_ca_problem(ca.cert.get()) : "it holds no PEM certificate";
    return ca;
}

bool database_holds(const std::string& db_dir, X509* ca)
{
    std::string output;
    // -a prints every certificate under the nickname as PEM; a nonzero exit, such as for an absent
    // nickname, counts as not held.
    if (run_certutil({"-L", "-d", sql(db_dir), "-n", local_ca_nickname, "-a"}, output) != 0)
        return false;
    openssl_ptr<BIO> pem(BIO_new_mem_buf(output.data(), static_cast<int>(output.size())));
    bool found = false;
    while (!found) {
        openssl_ptr<X509> held(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
        if (!held)
            break;
        // X509_cmp compares the certificates themselves, so another certificate under the same
        // nickname does not count.
        found = X509_cmp(held.get(), ca) == 0;
    }
    ERR_clear_error();
    return found;
}

trust_outcome_t trust_in(const nss_database_t& db, X509* ca, const std::string& ca_der_file, std::string& output)
{
    output.clear();
    if (!db.problem.empty())
        return output = db.problem, trust_outcome_t::refused;
    bool created = false;
    if (!exists(db.dir + "/cert9.db")) {
        if (!db.may_create)
            return output = "no cert9.db, and the profile's folder is missing", trust_outcome_t::refused;
        if (!create_database(db.dir, output))
            return trust_outcome_t::failed;
        created = true;
    }
    // A database just created is empty, so the certutil lookup is skipped.
    if (!created && database_holds(db.dir, ca))
        return trust_outcome_t::already;
    // Deletes every earlier certificate under the nickname, such as a CA of an earlier run, so
    // that after the add only this one is held; its result does not matter here.
    remove_all(db.dir);
    // The trust string "C,," makes it a CA trusted to issue server certificates, with no trust for
    // e-mail or object signing.
    if (run_certutil({"-A", "-d", sql(db.dir), "-n", local_ca_nickname, "-t", "C,,", "-i", ca_der_file}, output) != 0)
        return trust_outcome_t::failed;
    return created ? trust_outcome_t::created : trust_outcome_t::added;
}

checked_copy_t::checked_copy_t(X509* cert)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tokenbridge-ca-XXXXXX";
    // mkostemp replaces XXXXXX in place and creates the file exclusively, readable only by its
    // owner; O_CLOEXEC keeps the descriptor out of spawned children.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    // The path is kept before writing, so the destructor removes the file even when the write
    // fails; path() then still reports empty because _written stays false.
    _path = pattern;
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the DER buffer itself, freed below with
    // OPENSSL_free.
    const int size = i2d_X509(cert, &der);
    _written = size > 0 && ::write(fd, der, static_cast<size_t>(size)) == size;
    OPENSSL_free(der);
    ::close(fd);
}

checked_copy_t::~checked_copy_t()
{
    if (!_path.empty())
        ::unlink(_path.c_str());
}

std::string trust_marker_file(const std::string& data_dir)
{
    return data_dir + "/trust-in-force";
}

trust_lock_t::trust_lock_t(const std::string& data_dir)
    : _fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    // flock waits until no other process holds the lock and is retried when a signal interrupts
    // it; when the directory cannot be opened nothing is locked.
    if (_fd >= 0)
        while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

trust_lock_t::~trust_lock_t()
{
    // Closing the descriptor releases the flock.
    if (_fd >= 0)
        ::close(_fd);
}

int trust_command(const settings_t& settings, const std::vector<std::string>& args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("usage: tokenbridge trust [--remove]\n");
        return exit_success;
    }
    const bool remove = args.size() == 1 && args[0] == "--remove";
    if (!args.empty() && !remove) {
        std::fprintf(stderr, "usage: tokenbridge trust [--remove]\n");
        return exit_usage;
    }
    std::string probe;
    // certutil -H only prints help; 127 here means it could not be started, e.g. because it is not
    // on PATH.
    if (run_certutil({"-H"}, probe) == 127) {
        std::fprintf(stderr, "tokenbridge trust: certutil not found; install the package libnss3-tools\n");
        return exit_failure;
    }
    const browser_homes_t homes = browser_homes_t::from_environment();
    if (homes.home.empty()) {
        std::fprintf(stderr, "tokenbridge trust: HOME is not set\n");
        return exit_failure;
    }
    const std::string data_dir = data_directory(settings);
    // Held until trust_command returns, across both removal and trusting, so a look by the service
    // for new profiles waits for either to finish.
    const trust_lock_t lock(data_dir);
    if (remove)
        return untrust_command(homes, trust_marker_file(data_dir));
    const std::string ca = local_cert_files(data_dir).ca;
    if (::access(ca.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "tokenbridge trust: %s is missing; run `tokenbridge cert` first\n", ca.c_str());
        return exit_failure;
    }
    const local_ca_t checked = read_local_ca(ca);
    if (!checked.problem.empty()) {
        std::fprintf(stderr,
                     "tokenbridge trust: %s is not a CA for 127.0.0.1 and localhost alone (%s); nothing was "
                     "installed. Run `tokenbridge cert --renew` to make one\n",
                     ca.c_str(), checked.problem.c_str());
        return exit_failure;
    }
    const checked_copy_t copy(checked.cert.get());
    if (copy.path().empty()) {
        std::fprintf(stderr, "tokenbridge trust: cannot write a copy of %s for certutil\n", ca.c_str());
        return exit_failure;
    }
    std::printf("Trusting %s (\"%s\") for 127.0.0.1 and localhost in:\n", ca.c_str(), local_ca_nickname);
    bool changed = false;
    const bool all = trust_everywhere(homes, checked.cert.get(), copy.path(), changed);
    // The marker is written even when some database failed, so the service still adds the CA to
    // databases that appear later.
    if (!write_marker(trust_marker_file(data_dir)))
        std::fprintf(stderr, "tokenbridge trust: cannot write %s; the service will not trust profiles made later\n",
                     trust_marker_file(data_dir).c_str());
    if (changed)
        std::printf("Restart the browser for it to take effect.\n");
    // Refused databases do not count as failures; only a failed certutil run or database creation
    // does.
    return all ? exit_success : exit_failure;
}
