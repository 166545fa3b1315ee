#ifndef TLS_FILES_H
#define TLS_FILES_H

#include <string>

// Why the service cannot use the PEM certificate and private key at these paths, in one sentence
// that names the file and the way to make a new pair; empty when they are usable. A relative path
// is named with the working directory in front. An encrypted key counts as unusable: the service
// has nobody to ask for its passphrase.
std::string tls_files_problem(const std::string& cert, const std::string& key);

#endif
