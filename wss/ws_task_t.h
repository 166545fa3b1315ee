#ifndef WS_TASK_T_H
#define WS_TASK_T_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "p11_info.h"
#include "pub_http_request_handler_t.h"
#include "slot_watcher.h"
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

    // The reply to one request text. `http` is the connection it came on, null where there is none
    // (then the requests that belong to a connection are refused).
    ws_reply_t handle_request(const std::string& text, http_data_t* http = nullptr);

    p11_info _p11;      // loaded by "loadPKCS11"; serves every PKCS#11 function request
    p11_info _p11_tmp;  // loaded by the certificate commands from their own "path"
    std::string _p11_path;  // the file "loadPKCS11" loaded into _p11; empty before
    std::string _default_module;  // TOKENBRIDGE_MODULE, for getServiceInfo

private:
    // A connection that asked for slot events, with the lock of the stream that serves it: the
    // connection's state may be used only under that lock, and only while it is still subscribed.
    struct subscriber_t {
        std::uint64_t id;
        locker_t* stream_lock;
    };

    ws_reply_t dispatch(json_value& request, http_data_t* http);
    std::string load_pkcs11(json_value* params);
    // Loads the module named by "path" into _p11; "" on success, else the failure reply.
    std::string load_module(json_value* params);
    std::string call_function(const std::string& name, json_value* params);
    std::string subscribe_slot_events(json_value* params, http_data_t* http);
    std::string unsubscribe_slot_events(http_data_t* http);
    void forget_subscriber(http_data_t* http);
    std::string service_info() const;
    void deliver_slot_events(const std::vector<slot_event_t>& events);

    // Requests of connections on different streams, and the slot watcher, would otherwise meet on
    // the shared modules, which were initialised for one caller at a time.
    std::mutex _requests;

    std::mutex _subscribers_lock;  // taken after a stream lock, never before one
    std::map<http_data_t*, subscriber_t> _subscribers;
    std::uint64_t _next_subscriber = 1;
    // Declared last: its thread stops before the members it uses go away.
    slot_watcher_t _slot_watcher{_requests, [this] { return _p11._dl ? _p11._functions : nullptr; },
                                 [this](const std::vector<slot_event_t>& events) { deliver_slot_events(events); }};
};

#endif
