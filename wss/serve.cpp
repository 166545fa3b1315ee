#include "serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "http_server_t.h"
#include "local_cert.h"
#include "nss_trust_watcher.h"
#include "origin_policy.h"
#include "p11_info.h"
#include "pub_log_t.h"
#include "pub_settings.h"
#include "socket_activation.h"
#include "stop_signals.h"
#include "tls_files.h"
#include "web_page_task_t.h"
#include "ws_task_t.h"

namespace {

// How often the main thread looks whether the stream's loop ended by itself.
constexpr std::chrono::milliseconds loop_check_interval(200);

int start_up_failure(const std::string& problem)
{
    std::fprintf(stderr, "tokenbridge: %s\n", problem.c_str());
    return exit_failure;
}

std::string certificate_problem(const settings_t& settings)
{
    const std::string& cert = settings.text(setting_id::cert);
    const std::string& key = settings.text(setting_id::key);
    const std::string problem = tls_files_problem(cert, key);
    return problem.empty() ? "cannot use the certificate " + cert + " with the key " + key : problem;
}

// Listens on the socket a service manager handed over, else on the configured address and port.
// Empty on success, else why not.
std::string start_listening(http_server_t& server, const inherited_socket_t& inherited, const settings_t& settings)
{
    if (inherited.sock != -1)
        return server.start_listen(inherited.sock) ? "" : "cannot start the serving thread";
    const std::string& address = settings.text(setting_id::address);
    const int port = static_cast<int>(settings.number(setting_id::port));
    if (server.start_listen(address.c_str(), port))
        return "";
    const int error = errno;
    return "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(error) +
           "; another instance of tokenbridge may be running";
}

// The port pages reach the service on, which makes its own page's origin: the handed-over
// socket's when there is one, whatever the setting says.
long served_port(const inherited_socket_t& inherited, const settings_t& settings)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (inherited.sock == -1 || ::getsockname(inherited.sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return settings.number(setting_id::port);
    return ntohs(address.sin_port);
}

// Module calls cannot be interrupted: those under way when the service stops get until the close
// limit to end. When one has not, the process leaves at once, finalising no module, since a module
// finalised or unloaded under a running call could crash or hang the exit.
void settle_or_leave(ws_task_t& text_task, const settings_t& settings)
{
    const std::chrono::milliseconds limit(settings.number(setting_id::close_timeout_ms));
    if (text_task.settle(limit))
        return;
    g_log.write(log_t::L_INFO, "tokenbridge: a module call is still running after %ld ms, exiting without finalising the modules",
                static_cast<long>(limit.count()));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_success);
}

// Serves until a stop signal comes or the stream's loop ends by itself.
void serve_until_stopped(http_server_t& server, const stop_signals_t& signals)
{
    while (server.serving()) {
        const int signal = signals.wait(loop_check_interval);
        if (signal == 0)
            continue;
        g_log.write(log_t::L_INFO, "tokenbridge: %s received, closing every connection", strsignal(signal));
        server.going_away();
        return;
    }
}

}  // namespace

int serve(const settings_t& settings, const std::vector<std::string>& args)
{
    if (!args.empty())
        return usage_error("serve takes no arguments");
    // Diagnostics go to standard output, which a supervisor usually reads through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    g_log.set_out_level(settings.text(setting_id::log_level).c_str());
    // Before any thread exists, so that every thread inherits the blocked stop signals.
    const stop_signals_t signals;

    const std::string origins_problem = origin_policy_t::setting_problem(settings.text(setting_id::allowed_origins));
    if (!origins_problem.empty())
        return start_up_failure(origins_problem);

    const inherited_socket_t inherited = inherited_listen_socket();
    if (!inherited.error.empty())
        return start_up_failure(inherited.error);

    // Made here, after the settings, so that every layer is built with them; it outlives the rest.
    http_server_t server(settings);
    sock_start();
    const std::string exposed = tls_key_exposed(settings.text(setting_id::key));
    if (!exposed.empty())
        return start_up_failure(exposed);
    if (!server._sock_h.server_use_cert(nullptr, settings.text(setting_id::cert).c_str(),
                                        settings.text(setting_id::key).c_str()))
        return start_up_failure(certificate_problem(settings));

    // Approved origins are kept in the working directory, where the service keeps its files.
    origin_policy_t origins(settings.text(setting_id::allowed_origins), served_port(inherited, settings),
                            "./approved-origins");
    ws_task_t text_task(settings, &origins);
    ws_handshark_task_t handshake_task(&origins, settings);
    web_page_task_t page_task;
    server.add_task(TASK_TEXT, &text_task);
    server.add_task(TASK_HANDSHAKE, &handshake_task);
    server.add_task(TASK_PAGE, &page_task);
    // Keeps the token module loaded and initialised for the life of the service, which runs on
    // without it. It loads on a worker while the service already listens: a slow module (a card
    // reader read at start) delays only the requests that need a module.
    text_task.load_start_up_module();

    const std::string listen_problem = start_listening(server, inherited, settings);
    if (!listen_problem.empty())
        return start_up_failure(listen_problem);
    // Browser profiles made after `tokenbridge trust` ran get the local CA while the service runs.
    const trust_watcher_t trust_watcher(data_directory(settings), browser_homes_t::from_environment(),
                                        std::chrono::milliseconds(settings.number(setting_id::trust_check_ms)));
    serve_until_stopped(server, signals);
    settle_or_leave(text_task, settings);

    server.stop_listen();
    sock_stop();
    return exit_success;
}
