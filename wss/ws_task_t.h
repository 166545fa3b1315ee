#ifndef WS_TASK_T_H
#define WS_TASK_T_H

#include <mutex>
#include <string>

#include "p11_info.h"
#include "pub_http_request_handler_t.h"
#include "ws_reply.h"

// Accepts every WebSocket upgrade, whatever its path.
class ws_handshark_task_t : public task_ws_handshake_t {
public:
    bool on_handshark(http_data_t* http, std::string path) override;
};

// The request dispatcher: every text message of every connection is one JSON request
// {"method": name, "params": {...}} and gets exactly one JSON reply on the same connection.
class ws_task_t : public task_ws_recv_text_t {
public:
    explicit ws_task_t(const settings_t& settings = settings_t());
    ~ws_task_t() override = default;
    ws_task_t(const ws_task_t&) = delete;
    ws_task_t& operator=(const ws_task_t&) = delete;

    bool on_text(http_data_t* http, std::string& text) override;
    bool on_close(http_data_t* http) override;

    // The reply to one request text, without the socket.
    ws_reply_t handle_request(const std::string& text);

    p11_info _p11;      // loaded by "loadPKCS11"; serves every PKCS#11 function request
    p11_info _p11_tmp;  // loaded by the certificate commands from their own "path"
    std::string _p11_path;  // the file "loadPKCS11" loaded into _p11; empty before
    std::string _default_module;  // TOKENBRIDGE_MODULE, for getServiceInfo

private:
    ws_reply_t dispatch(json_value& request);
    std::string load_pkcs11(json_value* params);
    std::string call_function(const std::string& name, json_value* params);
    std::string service_info() const;

    // Requests of connections on different streams would otherwise meet on the shared modules,
    // which were initialised for one caller at a time.
    std::mutex _requests;
};

#endif
