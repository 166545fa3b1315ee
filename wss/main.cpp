#include <cstdio>
#include <string>
#include <vector>

#include "http_server_t.h"
#include "local_cert.h"
#include "nss_trust.h"
#include "p11_info.h"
#include "pub_settings.h"
#include "token_command.h"
#include "web_page_task_t.h"
#include "ws_task_t.h"

namespace {

// Commands run instead of the service.
struct command_row {
    const char* name;
    int (*run)(const settings_t& settings, const std::vector<std::string>& args);
};
const command_row commands[] = {
    {"cert", cert_command},
    {"trust", trust_command},
    {"token", [](const settings_t& settings, const std::vector<std::string>& args) {
         return run_token_command(args, settings.text(setting_id::pin));
     }},
};

int run_command(const settings_t& settings, int argc, char** argv)
{
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const command_row& command : commands)
        if (std::string(argv[1]) == command.name)
            return command.run(settings, args);
    std::fprintf(stderr, "usage: tokenbridge [cert [--renew] | trust [--remove] | token ROUTINE ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Diagnostics go to standard output, which a supervisor usually reads through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A bad value stops the start: serving with a default the user did not choose would hide it.
    settings_t settings;
    std::string error;
    if (!settings.read(error)) {
        std::fprintf(stderr, "tokenbridge: %s\n", error.c_str());
        return 1;
    }
    if (argc > 1)
        return run_command(settings, argc, argv);

    // Made here, after the settings, so that every layer is built with them; it outlives the rest.
    http_server_t server(settings);

    // Keeps the token module loaded and initialised for the life of the process; the service runs
    // on without it.
    p11_info _p11_tmp(settings.text(setting_id::module));
    _p11_tmp.load_so(nullptr);

    sock_start();
    server._sock_h.init_ssl(false);
    server._sock_h.server_use_cert(nullptr, settings.text(setting_id::cert).c_str(),
                                   settings.text(setting_id::key).c_str());

    ws_task_t text_task(settings);
    ws_handshark_task_t handshake_task;
    web_page_task_t page_task;
    server.add_task(TASK_TEXT, &text_task);
    server.add_task(TASK_HANDSHAKE, &handshake_task);
    server.add_task(TASK_PAGE, &page_task);

    server.start_listen(settings.text(setting_id::address).c_str(),
                        static_cast<int>(settings.number(setting_id::port)));
    server.wait();

    server.stop_listen();
    sock_stop();
    return 0;
}
