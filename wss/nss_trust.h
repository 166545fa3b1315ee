#ifndef NSS_TRUST_H
#define NSS_TRUST_H

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "openssl_owners.h"

// Where the browsers of one user keep their files.
struct browser_homes_t {
    std::string home;
    std::string config_home;  // $XDG_CONFIG_HOME when it is an absolute path, else home + "/.config"

    // From HOME and XDG_CONFIG_HOME; `home` is empty when HOME is unset.
    static browser_homes_t from_environment();
};

// One NSS certificate database that a browser of the user reads.
struct nss_database_t {
    std::string dir;          // the folder of its cert9.db; certutil names it "sql:" + dir
    std::string browser;      // whose it is, for reports: "Chromium", "Firefox profile default-esr"
    std::string problem;      // why it must not be touched; empty when it may be
    bool may_create = false;  // a missing cert9.db is made (Chromium's, or a profile never started)
};

struct firefox_profile_t {
    std::string name;
    std::string dir;
};

// The profiles a Firefox profiles.ini lists in `text`, with relative paths taken from `root` (the
// file's folder). The reader is strict, since the folders it yields get a trusted CA: every line
// must be blank, a comment (';' or '#'), a [section] or a key=value inside one; a [ProfileN]
// section needs Path= and IsRelative= 0 or 1, a relative path has no ".." and an absolute one
// starts with '/'. False with `error` naming the line when the text breaks a rule; nothing is
// then taken from it.
bool read_profiles_ini(std::string_view text, const std::string& root, std::vector<firefox_profile_t>& profiles,
                       std::string& error);

// The folders that may hold a Firefox profiles.ini: ~/.mozilla/firefox, the XDG place that a new
// user's Firefox uses ($XDG_CONFIG_HOME/mozilla/firefox), and those of the snap and the flatpak.
std::vector<std::string> firefox_profile_roots(const browser_homes_t& homes);

// Every database of the user's browsers: Chromium's ~/.pki/nssdb (also the snap's and the
// flatpak's, where those are installed) and each profile of every profiles.ini found. A folder that
// is a symbolic link, belongs to another account or is writable by others is listed with its
// problem: another account able to place one must not get our CA written where it chooses.
std::vector<nss_database_t> nss_databases(const browser_homes_t& homes);

// The files whose change may bring a new database: every profiles.ini, the snap's and flatpak's
// folders, and the cert9.db of each database in `known`. Comparing their stat is the cheap look.
std::vector<std::string> browser_watch_files(const browser_homes_t& homes, const std::vector<nss_database_t>& known);

// Runs certutil (from PATH) with `args`; its exit status, 127 when it could not start, -1 when it
// could not be waited for. `output` receives what it printed. Safe to call from any thread.
int run_certutil(const std::vector<std::string>& args, std::string& output);

// The data directory's CA, read and checked by local_ca_problem.
struct local_ca_t {
    openssl_ptr<X509> cert;
    std::string problem;  // empty when it may be trusted
};
local_ca_t read_local_ca(const std::string& file);

// Whether `db` holds `ca` under the local CA's nickname.
bool database_holds(const std::string& db_dir, X509* ca);

// What trusting did to one database.
enum class trust_outcome_t { already, added, created, refused, failed };
// Makes `db` trust `ca` (written as DER in `ca_der_file`) as an issuer of server certificates,
// replacing the CA of an earlier run; creates a missing cert9.db where the database allows it.
// `output` receives the reason when it fails or is refused.
trust_outcome_t trust_in(const nss_database_t& db, X509* ca, const std::string& ca_der_file, std::string& output);

// A private DER copy of a checked certificate for certutil, removed again by the destructor.
class checked_copy_t {
public:
    explicit checked_copy_t(X509* cert);
    ~checked_copy_t();
    checked_copy_t(const checked_copy_t&) = delete;
    checked_copy_t& operator=(const checked_copy_t&) = delete;

    // Empty when it could not be written.
    std::string path() const { return _written ? _path : ""; }

private:
    std::string _path;
    bool _written = false;
};

// Why `ca` must not be trusted as the local CA, in a few words; empty when it is a CA (basic
// constraints CA:TRUE, path length 0) whose critical name constraints permit exactly the IP
// address 127.0.0.1/32 and the DNS name localhost, so that it can vouch for nothing else. Excluded
// subtrees beside them are accepted: they only narrow what is permitted.
std::string local_ca_problem(X509* ca);

// The file in the data directory that says `tokenbridge trust` is in force: while it exists the
// service adds the CA to the databases that appear later; `trust --remove` deletes it.
std::string trust_marker_file(const std::string& data_dir);

// `tokenbridge trust` and the service's looks for new profiles take this lock (an flock on the data
// directory) around their work, so that a look under way cannot put the CA back into a database
// that `trust --remove` has just cleaned. Without a data directory it locks nothing.
class trust_lock_t {
public:
    explicit trust_lock_t(const std::string& data_dir);
    ~trust_lock_t();
    trust_lock_t(const trust_lock_t&) = delete;
    trust_lock_t& operator=(const trust_lock_t&) = delete;

private:
    int _fd;
};

class settings_t;

// `tokenbridge trust [--remove]`: installs the CA file of the data directory only when
// local_ca_problem finds nothing, and installs the certificate it checked (not the file again).
// Returns the process exit status.
int trust_command(const settings_t& settings, const std::vector<std::string>& args);

#endif
