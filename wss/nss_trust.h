#ifndef NSS_TRUST_H
#define NSS_TRUST_H

#include <openssl/types.h>

#include <string>
#include <vector>

// The current user's NSS certificate databases: Chromium's ~/.pki/nssdb and the cert9.db of
// every Firefox profile (also the snap's), as "sql:" directories for certutil.
std::vector<std::string> nss_databases(const std::string& home);

// Runs certutil (from PATH) with `args`; its exit status, or -1 when it could not run.
// `output` receives what it printed.
int run_certutil(const std::vector<std::string>& args, std::string& output);

// Adds the CA in `ca_file` to every database (creating Chromium's when missing) as a trusted
// issuer of server certificates, after removing the CA certificates an earlier run added.
// Prints one line per database; false if any failed.
bool trust_local_ca(const std::string& home, const std::string& ca_file);
// Removes the CA certificates added by trust_local_ca from every database.
bool untrust_local_ca(const std::string& home);

// Why `ca` must not be trusted as the local CA, in a few words; empty when it is a CA (basic
// constraints CA:TRUE, path length 0) whose critical name constraints permit exactly the IP
// address 127.0.0.1/32 and the DNS name localhost, so that it can vouch for nothing else. Excluded
// subtrees beside them are accepted: they only narrow what is permitted.
std::string local_ca_problem(X509* ca);

class settings_t;

// `tokenbridge trust [--remove]`: installs the CA file of the data directory only when
// local_ca_problem finds nothing, and installs the certificate it checked (not the file again).
// Returns the process exit status.
int trust_command(const settings_t& settings, const std::vector<std::string>& args);

#endif
