// Usage: ws_echo_server [port [cert key]]; the port defaults to 0, which picks a free port, the
// certificate and key to ./localhost.crt and ./localhost.key. The limits come from the service's
// TOKENBRIDGE_* settings; a bad one ends the server with status 1. Prints
// "listening on 127.0.0.1:<port>" once it serves, echoes every message, prints
// "on_close <peer address>:<peer port>" when a connection ends, and stops cleanly on SIGTERM or SIGINT.

#include "pub_http_handler_t.h"
#include "pub_http_request_handler_t.h"
#include "pub_settings.h"
#include "pub_socket_stream_t.h"
#include "pub_ssl_handler_t.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

namespace {

class echo_task_t : public task_ws_recv_text_t {
public:
    explicit echo_task_t(const settings_t& settings) : task_ws_recv_text_t(settings) {}

    bool on_text(http_data_t* http, std::string& text) override
    {
        send_text(http, text);
        return true;
    }
    bool on_close(http_data_t* http) override
    {
        std::printf("on_close %s\n", http->_network->_sock->_peer_addr.c_str());
        std::fflush(stdout);
        return true;
    }
};

struct echo_server_t {
    explicit echo_server_t(const settings_t& settings)
        : tls(&reader, settings), reader(&tls, settings), router(&reader, nullptr, settings), echo(settings),
          stream(settings)
    {
        stream.init(&tls);
        reader.add_handler(&router);
        router.add_task(TASK_TEXT, &echo);
    }

    pub_ssl_handler_t tls;
    pub_http_server_handler_t reader;
    pub_http_request_handler_t router;
    echo_task_t echo;
    // Last, so it goes first: connections it still holds end through the layers above.
    pub_socket_stream_t stream;
};

std::string argument(int argc, char** argv, int index, const char* fallback)
{
    return index < argc ? argv[index] : fallback;
}

int bound_port(SOCKET s)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    return ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int port = std::stoi(argument(argc, argv, 1, "0"));
    const std::string cert = argument(argc, argv, 2, "./localhost.crt");
    const std::string key = argument(argc, argv, 3, "./localhost.key");
    settings_t settings;
    std::string error;
    if (!settings.read(error)) {
        std::fprintf(stderr, "ws_echo_server: %s\n", error.c_str());
        return 1;
    }

    // Every thread inherits this mask; the main thread takes the stop signals with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    echo_server_t server(settings);
    if (!server.tls.init_ssl(false) || !server.tls.server_use_cert(nullptr, cert.c_str(), key.c_str()))
        return 2;
    const SOCKET listening = server.stream.listen_on(socket_addr_t("127.0.0.1", static_cast<short>(port)));
    if (listening == -1)
        return 3;
    if (!server.stream.start())
        return 4;
    std::printf("listening on 127.0.0.1:%d\n", bound_port(listening));
    std::fflush(stdout);

    sigdelset(&signals, SIGPIPE);
    int received = 0;
    sigwait(&signals, &received);
    server.stream.stop();
    return 0;
}
