#include "serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "http_server_t.h"
#include "local_cert.h"
#include "nss_trust_watcher.h"
#include "origin_gate.h"
#include "origin_policy.h"
#include "prompt.h"
#include "p11_info.h"
#include "peer_uid.h"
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

// The certificate and key the service serves with, as absolute paths.
struct tls_choice_t {
    std::string cert;
    std::string key;
    std::string data_dir;  // set when they are the data directory's, made by `tokenbridge cert`
};

// The settings' files; but when both settings keep their defaults and there is no ./localhost.crt
// where the service starts, the data directory's, so that the service starts from any directory
// (a service manager's, a terminal's) with the files `tokenbridge cert` made.
tls_choice_t chosen_tls_files(const settings_t& settings)
{
    const std::string& cert = settings.text(setting_id::cert);
    const std::string& key = settings.text(setting_id::key);
    const bool defaults = cert == setting_of(setting_id::cert).fallback && key == setting_of(setting_id::key).fallback;
    struct stat info{};
    if (!defaults || ::stat(cert.c_str(), &info) == 0)
        return {absolute_path(cert), absolute_path(key), ""};
    const local_cert_files_t files = local_cert_files(absolute_path(data_directory(settings)));
    return {files.cert, files.key, files.dir};
}

std::string certificate_problem(const tls_choice_t& tls)
{
    const std::string problem = tls_files_problem(tls.cert, tls.key);
    return problem.empty() ? "cannot use the certificate " + tls.cert + " with the key " + tls.key : problem;
}

// The service must never be reachable from another machine: it listens on an IPv4 loopback
// address (127.0.0.0/8) only, written as a dotted quad (inet_pton takes no host names, no
// shortened forms, no white space).
bool loopback(const in_addr& address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::string address_problem(const std::string& address)
{
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && loopback(parsed))
        return "";
    return "TOKENBRIDGE_ADDRESS=\"" + escape_for_log(address) +
           "\" is not an IPv4 loopback address; give one of 127.0.0.0/8 (such as 127.0.0.1): "
           "the service must not be reachable from the network";
}

std::string address_text(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

// Where pages reach the service: the handed-over socket's address when there is one, whatever the
// settings say (so also its own page's origin); else the configured one.
sockaddr_in served_address(const inherited_socket_t& inherited, const settings_t& settings)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (inherited.sock != -1 && ::getsockname(inherited.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        return address;
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.number(setting_id::port)));
    ::inet_pton(AF_INET, settings.text(setting_id::address).c_str(), &address.sin_addr);
    return address;
}

// A service manager may hand over a socket on any address; the service serves the loopback only.
std::string handed_over_problem(const sockaddr_in& served)
{
    if (loopback(served.sin_addr))
        return "";
    return "the socket handed over listens on " + address_text(served) +
           ", not on a loopback address (127.0.0.0/8): the service must not be reachable from the network";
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
    const sockaddr_in served = served_address(inherited, settings);
    const std::string reachable = inherited.sock == -1 ? address_problem(settings.text(setting_id::address))
                                                       : handed_over_problem(served);
    if (!reachable.empty())
        return start_up_failure(reachable);

    // Made here, after the settings, so that every layer is built with them; it outlives the rest.
    http_server_t server(settings);
    // Every other account on the machine reaches 127.0.0.1 too; the handed-over socket is served
    // through the same accept.
    const peer_uid_check_t own_user;
    server._server.set_accept_check([&own_user](SOCKET s) { return own_user.admit(s); });
    sock_start();
    const tls_choice_t tls = chosen_tls_files(settings);
    const std::string exposed = tls_key_exposed(tls.key);
    if (!exposed.empty())
        return start_up_failure(exposed);
    if (!server._sock_h.server_use_cert(nullptr, tls.cert.c_str(), tls.key.c_str()))
        return start_up_failure(certificate_problem(tls));
    g_log.write(log_t::L_INFO, "using the certificate %s and the key %s", tls.cert.c_str(), tls.key.c_str());
    // The service keeps its files (the approved origins) in its working directory: the data
    // directory when its certificate came from there.
    if (!tls.data_dir.empty() && ::chdir(tls.data_dir.c_str()) != 0)
        return start_up_failure("cannot work in " + tls.data_dir + ": " + std::strerror(errno));

    // Approved origins are kept in the working directory, where the service keeps its files.
    origin_policy_t origins(settings.text(setting_id::allowed_origins), ntohs(served.sin_port), "./approved-origins");
    // The prompt outlives the gate, whose answers it may still hand to the (stopped) stream.
    prompt_t prompt(settings);
    origin_gate_t gate(origins, prompt);
    ws_task_t text_task(settings, &origins, &gate, &prompt);
    ws_handshark_task_t handshake_task(&origins, settings, &gate);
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
    g_log.write(log_t::L_INFO, "listening on https://%s:%u/", address_text(served).c_str(),
                unsigned{ntohs(served.sin_port)});
    // Browser profiles made after `tokenbridge trust` ran get the local CA while the service runs.
    const trust_watcher_t trust_watcher(data_directory(settings), browser_homes_t::from_environment(),
                                        std::chrono::milliseconds(settings.number(setting_id::trust_check_ms)));
    serve_until_stopped(server, signals);
    settle_or_leave(text_task, settings);

    server.stop_listen();
    sock_stop();
    return exit_success;
}
