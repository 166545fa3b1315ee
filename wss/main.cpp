#include <cstdio>
#include <string>

#include "http_server_t.h"
#include "p11_info.h"
#include "pub_log_t.h"
#include "pub_settings.h"
#include "ws_task_t.h"

http_server_t server;

namespace {

constexpr int handshake_task_id = 2;
constexpr int text_task_id = 3;

}  // namespace

int main()
{
    // Diagnostics go to standard output, which a supervisor usually reads through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string log_level = setting_text("TOKENBRIDGE_LOG_LEVEL", "INFO");
    log_t::level_t level;
    if (!log_t::find_level(log_level.c_str(), level)) {
        std::fprintf(stderr, "tokenbridge: TOKENBRIDGE_LOG_LEVEL is \"%s\"; it must be one of DEBUG, INFO, EVENT, WARN, ERROR\n",
                     log_level.c_str());
        return 1;
    }
    g_log.set_out_level(log_level.c_str());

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
    text_task._trace = setting_number("TOKENBRIDGE_TRACE", 1, 0, 1) != 0;
    ws_handshark_task_t handshake_task;
    server.add_task(text_task_id, &text_task);
    server.add_task(handshake_task_id, &handshake_task);

    server.start_listen(address.c_str(), port);
    server.wait();

    server.stop_listen();
    sock_stop();
    return 0;
}
