#ifndef TLS_FILES_H
#define TLS_FILES_H

#include <string>

// Why the service cannot use the PEM certificate and private key at these paths, in one sentence
// that names the file and the way to make a new pair; empty when they are usable. A relative path
// is named with the working directory in front. An encrypted key counts as unusable: the service
// has nobody to ask for its passphrase.
// A key that group or others may read counts as unusable too (tls_key_exposed).
std::string tls_files_problem(const std::string& cert, const std::string& key);

// Why the private key at `key` must not be used as it is: one sentence naming the file and
// `chmod 600` when group or others may read it; empty otherwise (also when it cannot be found:
// reading it says why).
std::string tls_key_exposed(const std::string& key);

// `path` with the working directory in front when it is relative ("./" dropped).
std::string absolute_path(const std::string& path);

#endif
