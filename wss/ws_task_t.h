#ifndef WS_TASK_T_H
#define WS_TASK_T_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "module_policy.h"
#include "origin_policy.h"
#include "p11_info.h"
#include "pin_guard.h"
#include "pub_http_request_handler_t.h"
#include "slot_watcher.h"
#include "ws_reply.h"
#include "ws_sessions.h"

// Admits a WebSocket upgrade, whatever its path, by the Origin of its page: a refused origin gets
// 403, one that awaits the user's approval a close frame (1008) that says so. Without a policy
// every page is admitted.
class ws_handshark_task_t : public task_ws_handshake_t {
public:
    explicit ws_handshark_task_t(origin_policy_t* origins = nullptr, const settings_t& settings = settings_t());

    ws_admission_t admit(http_data_t* http) override;
    bool on_handshark(http_data_t* http, std::string path) override;

private:
    origin_policy_t* _origins;
    long _close_timeout_ms;
};

// Who sent a request: its connection, as an identity only, and whether its page is the service's own.
struct ws_caller_t {
    http_data_t* connection = nullptr;
    bool own_origin = false;
};

// The request dispatcher: every text message of every connection is one JSON request
// {"method": name, "params": {...}} and gets exactly one JSON reply on the same connection.
class ws_task_t : public task_ws_recv_text_t {
public:
    // `origins` (not owned) answers the origin requests of the service's own page; null: none.
    explicit ws_task_t(const settings_t& settings = settings_t(), origin_policy_t* origins = nullptr);
    ~ws_task_t() override = default;
    ws_task_t(const ws_task_t&) = delete;
    ws_task_t& operator=(const ws_task_t&) = delete;

    bool on_text(http_data_t* http, std::string& text) override;
    bool on_close(http_data_t* http) override;

    // The reply to one request text, without the socket.
    ws_reply_t handle_request(const std::string& text, const ws_caller_t& caller = {});

    p11_info _p11;      // loaded by "loadPKCS11"; serves every PKCS#11 function request
    p11_info _p11_tmp;  // loaded by the certificate commands from their own "path"
    const bool _trace;  // each request and its reply on standard output
    std::string _p11_path;  // the module loaded into _p11 (TOKENBRIDGE_MODULE when no path was given); empty before
    std::string _default_module;  // TOKENBRIDGE_MODULE, for getServiceInfo
    module_places _module_places;  // what "listModules" lists

private:
    // A connection that asked for slot events, with the lock of the stream that serves it: the
    // connection's state may be used only under that lock, and only while it is still subscribed.
    struct subscriber_t {
        std::uint64_t id;
        locker_t* stream_lock;
    };

    ws_reply_t dispatch(json_value& request, const ws_caller_t& caller);
    std::string load_pkcs11(json_value* params);
    // Loads the module named by "path" into _p11; "" on success, else the failure reply.
    std::string load_module(json_value* params);
    std::string load_again(const std::string& path);
    std::string call_function(const std::string& name, json_value* params, const ws_caller_t& caller);
    std::string subscribe_slot_events(json_value* params, http_data_t* http);
    std::string unsubscribe_slot_events(http_data_t* http);
    void forget_subscriber(http_data_t* http);
    std::string service_info() const;
    void deliver_slot_events(const std::vector<slot_event_t>& events);

    // Requests of connections on different streams, and the slot watcher, would otherwise meet on
    // the shared modules, which were initialised for one caller at a time.
    std::mutex _requests;
    pin_guard_t _pins;  // the PINs of every page, through function requests and certificate commands
    ws_sessions_t _sessions;  // of _p11's module
    origin_policy_t* _origins;

    std::mutex _subscribers_lock;  // taken after a stream lock, never before one
    std::map<http_data_t*, subscriber_t> _subscribers;
    std::uint64_t _next_subscriber = 1;
    // Declared last: its thread stops before the members it uses go away.
    slot_watcher_t _slot_watcher{_requests, [this] { return _p11._dl ? _p11._functions : nullptr; },
                                 [this](const std::vector<slot_event_t>& events) { deliver_slot_events(events); }};
};

#endif
