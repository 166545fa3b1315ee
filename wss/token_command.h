#ifndef TOKEN_COMMAND_H
#define TOKEN_COMMAND_H

#include <string>
#include <vector>

#include "module_policy.h"
#include "p11_info.h"

// `tokenbridge token ROUTINE --module PATH (--slot ID | --token LABEL) [--bits N]`: provisions or
// checks a token from the command line, never from a page. The PIN comes from TOKENBRIDGE_PIN or
// the terminal (without echo); it is never taken from the command line and never printed.
// `pin` is the TOKENBRIDGE_PIN setting; empty asks the terminal. `places` are the service's
// (TOKENBRIDGE_MODULE, TOKENBRIDGE_MODULE_DIRS): the module may come from where the service's may.
// Returns the process exit status: 0 success, 1 a failed routine or login, 2 a usage error.
int run_token_command(const std::vector<std::string>& args, std::string pin, const module_places& places);

// The text of `tokenbridge token --help`.
std::string token_command_usage();

// One row of the self-test: a cross-check between the token and OpenSSL on the same keys.
struct self_test_step_t {
    std::string name;
    bool passed = false;
};

// The four cross-checks, in order: token encrypts / OpenSSL decrypts, OpenSSL encrypts / token
// decrypts, token signs / OpenSSL verifies, OpenSSL signs / token verifies.
std::vector<self_test_step_t> run_self_test(p11_info& p11, CK_SESSION_HANDLE session);

#endif
