#ifndef DOCTOR_H
#define DOCTOR_H

#include <chrono>
#include <string>
#include <vector>

// One line of `tokenbridge doctor`.
struct check_t {
    enum class state_t {
        ok,
        info,  // worth knowing, not a fault (pcscd not running, a module without a token, the notes)
        fail,
    };
    std::string area;     // "service", "certificate", "browser", "module", "pcscd", "note"
    std::string subject;  // what was looked at: an address, a file, a database, a module
    state_t state = state_t::ok;
    std::string detail;   // what was found
    std::string fix;      // what to do; set on every failure
};

std::string doctor_table(const std::vector<check_t>& checks);
// {"ok":true|false,"checks":[{"area":...,"subject":...,"state":"ok"|"info"|"fail","detail":...,"fix":...}]}
std::string doctor_json(const std::vector<check_t>& checks);

// What one module shows, looked at in a child process so that a module that crashes or hangs
// costs a row, not the doctor: loaded (module_path_allowed, then C_Initialize) and asked
// C_GetSlotList and C_GetTokenInfo only, with no PIN and no session.
struct module_look_t {
    std::string path;
    std::string problem;              // why it could not be looked at; empty when it could
    std::vector<std::string> tokens;  // "label (slot N)" of each initialised token
    int empty_slots = 0;              // slots with no token, or a token never initialised
};
// Every module at once, each in its own child, waited for at most `limit`.
std::vector<module_look_t> look_at_modules(const std::vector<std::string>& paths, const std::string& startup,
                                           const std::string& module_dirs, std::chrono::milliseconds limit);

// Connects to the service over TLS, trusting `ca_file` alone, within `limit`; empty when the
// handshake succeeded and the certificate names `address`, else why not. `refused` says that
// nothing listens there.
std::string reach_service(const std::string& address, int port, const std::string& ca_file,
                          std::chrono::milliseconds limit, bool& refused);

// The smart-card readers pcscd reports, read through libpcsclite in a child process; false with
// `problem` set when it cannot tell.
bool pcsc_readers(std::vector<std::string>& readers, std::string& problem, std::chrono::milliseconds limit);

class settings_t;

// `tokenbridge doctor [--json]`: every check; exit status 0 when none failed, 1 otherwise.
int doctor_command(const settings_t& settings, const std::vector<std::string>& args);

#endif
