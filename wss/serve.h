#ifndef SERVE_H
#define SERVE_H

#include <string>
#include <vector>

class settings_t;

// The service: assembles the server, listens (or takes the socket a service manager hands over)
// and serves until SIGTERM or SIGINT, which end every connection with a close frame 1001. Start-up
// failures (certificate or key, listening) are one line on standard error and exit status 1.
int serve(const settings_t& settings, const std::vector<std::string>& args);

#endif
