#include <cstdio>
#include <string>

#include "http_server_t.h"
#include "p11_info.h"
#include "pub_settings.h"
#include "token_command.h"
#include "ws_task_t.h"

http_server_t server;

namespace {

constexpr int handshake_task_id = 2;
constexpr int text_task_id = 3;

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "token")
        return run_token_command(std::vector<std::string>(argv + 2, argv + argc));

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
    server.add_task(text_task_id, &text_task);
    server.add_task(handshake_task_id, &handshake_task);

    server.start_listen(address.c_str(), port);
    server.wait();

    server.stop_listen();
    sock_stop();
    return 0;
}
