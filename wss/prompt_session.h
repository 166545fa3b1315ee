#ifndef PROMPT_SESSION_H
#define PROMPT_SESSION_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "prompt_secret.h"

typedef struct assuan_context_s* assuan_context_t;

// One conversation with a pinentry program over its standard input and output, through
// libassuan's pipe client: start, commands, BYE. Every buffer libassuan allocates for it is wiped
// when freed, since a PIN passes through them.
class prompt_session_t {
public:
    prompt_session_t() = default;
    // Ends the conversation and reaps the program.
    ~prompt_session_t();
    prompt_session_t(const prompt_session_t&) = delete;
    prompt_session_t& operator=(const prompt_session_t&) = delete;

    // Starts the program at `path` with the environment given (NAME=value entries) and reads its
    // greeting; false when it cannot start or does not greet. Its pid is written to `pid_fd` as it
    // starts, so that one that never greets can still be ended from elsewhere.
    bool start(const std::string& path, const std::vector<std::string>& environment, int pid_fd);
    pid_t pid() const;
    // One command and its answer: 0 for OK, else the error libassuan or the program gave
    // (a gpg_error_t). Data lines of the answer go to `data` when given, else are dropped.
    unsigned command(const std::string& line, secret_pin_t* data = nullptr);
    // BYE, then the program is reaped.
    void end();

private:
    assuan_context_t _context = nullptr;
};

// A text as an Assuan command line may carry it: '%', CR, LF and every other control byte as %XX.
// Cut, before an escape or a character's continuation bytes, to at most `limit` bytes.
std::string assuan_escape(const std::string& text, std::size_t limit = 900);

// The environment a prompt program gets: PATH, HOME, LANG and LC_*, and the desktop session's
// DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XAUTHORITY and XDG_RUNTIME_DIR, from
// `environment` (the service's); nothing else, so no PIN or secret setting of the service.
std::vector<std::string> prompt_child_environment(char** environment);

// The program TOKENBRIDGE_PROMPT names: a path as given, a bare name looked up on `path_list`
// (colon-separated); "" when no executable file is there.
std::string prompt_program_path(const std::string& program, const std::string& path_list);

#endif
