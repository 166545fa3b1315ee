#include <cstdio>
#include <string>
#include <vector>

#include "http_server_t.h"
#include "local_cert.h"
#include "nss_trust.h"
#include "p11_info.h"
#include "pub_settings.h"
#include "web_page_task_t.h"
#include "ws_task_t.h"

http_server_t server;

namespace {

constexpr int handshake_task_id = 2;
constexpr int text_task_id = 3;

// Commands run instead of the service.
struct command_row {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
};
const command_row commands[] = {
    {"cert", cert_command},
    {"trust", trust_command},
};

int run_command(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const command_row& command : commands)
        if (std::string(argv[1]) == command.name)
            return command.run(args);
    std::fprintf(stderr, "usage: tokenbridge [cert [--renew] | trust [--remove]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        return run_command(argc, argv);
    // Diagnostics go to standard output, which a supervisor usually reads through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string module = p11_info::default_module_path();
    const std::string address = setting_text("TOKENBRIDGE_ADDRESS", "127.0.0.1");
    const int port = static_cast<int>(setting_number("TOKENBRIDGE_PORT", 11223, 1, 65535));
    const std::string cert = setting_text("TOKENBRIDGE_CERT", "./localhost.crt");
    const std::string key = setting_text("TOKENBRIDGE_KEY", "./localhost.key");

    // Keeps the token module loaded and initialised for the life of the process; the service runs
    // on without it.
    p11_info _p11_tmp;
    _p11_tmp.load_so(module.c_str());

    sock_start();
    server._sock_h.init_ssl(false);
    server._sock_h.server_use_cert(nullptr, cert.c_str(), key.c_str());

    ws_task_t text_task;
    ws_handshark_task_t handshake_task;
    web_page_task_t page_task;
    server.add_task(text_task_id, &text_task);
    server.add_task(handshake_task_id, &handshake_task);
    server.add_task(pub_http_request_handler_t::page_task_id, &page_task);

    server.start_listen(address.c_str(), port);
    server.wait();

    server.stop_listen();
    sock_stop();
    return 0;
}
