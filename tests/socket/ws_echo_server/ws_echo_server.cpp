// Usage: ws_echo_server [port [cert key]]; without arguments the port, certificate and key come
// from TB_ECHO_PORT, TB_ECHO_CERT and TB_ECHO_KEY. Port 0 picks a free port. Prints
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
    echo_server_t() : tls(&reader), reader(&tls), router(&reader, nullptr)
    {
        stream.init(&tls);
        reader.add_handler(&router);
        router.add_task(3, &echo);
    }

    pub_ssl_handler_t tls;
    pub_http_server_handler_t reader;
    pub_http_request_handler_t router;
    echo_task_t echo;
    // Last, so it goes first: connections it still holds end through the layers above.
    pub_socket_stream_t stream;
};

std::string argument(int argc, char** argv, int index, const char* variable, const char* fallback)
{
    return index < argc ? argv[index] : setting_text(variable, fallback);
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
    const int port = std::stoi(argument(argc, argv, 1, "TB_ECHO_PORT", "0"));
    const std::string cert = argument(argc, argv, 2, "TB_ECHO_CERT", "./localhost.crt");
    const std::string key = argument(argc, argv, 3, "TB_ECHO_KEY", "./localhost.key");

    // Every thread inherits this mask; the main thread takes the stop signals with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    echo_server_t server;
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
