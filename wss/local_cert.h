#ifndef LOCAL_CERT_H
#define LOCAL_CERT_H

#include <string>
#include <vector>

// The files `tokenbridge cert` keeps in the data directory.
struct local_cert_files_t {
    std::string dir;
    std::string cert;  // localhost.crt: the server certificate for 127.0.0.1 and localhost
    std::string key;   // localhost.key: its private key, readable by the owner only
    std::string ca;    // tokenbridge-ca.crt: the CA that signed it, for `tokenbridge trust`
};

// Creates `path` and its missing parents with `mode` (like mkdir -p); true when it exists after.
bool make_directories(const std::string& path, unsigned mode);

class settings_t;

// TOKENBRIDGE_DATA_DIR, else $XDG_DATA_HOME/tokenbridge, else $HOME/.local/share/tokenbridge.
std::string data_directory(const settings_t& settings);
local_cert_files_t local_cert_files(const std::string& dir);

// The name every trust store knows the local CA by.
extern const char* const local_ca_nickname;

// Makes a new CA, name-constrained to 127.0.0.1 and localhost, signs a server certificate for
// both with it and destroys the CA's private key before anything is written, so that trusting
// the CA can never let anything else be signed. Writes the three files (the key with mode 0600,
// each replaced in one rename). False with `error` set when something failed.
bool make_local_certificate(const local_cert_files_t& files, long days, std::string& error);

// Days the server certificate in `files` is still valid when it was signed by the CA beside it;
// -1 when either is missing, unreadable, expired or not a pair.
long local_certificate_days_left(const local_cert_files_t& files);

// `tokenbridge cert [--renew]`: makes the certificate when there is none usable or it expires
// within 30 days (always with --renew). Returns the process exit status.
int cert_command(const settings_t& settings, const std::vector<std::string>& args);

#endif
