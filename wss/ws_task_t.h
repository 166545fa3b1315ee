#ifndef WS_TASK_T_H
#define WS_TASK_T_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module_policy.h"
#include "origin_gate.h"
#include "origin_policy.h"
#include "p11_info.h"
#include "pin_guard.h"
#include "pub_http_request_handler_t.h"
#include "request_scheduler.h"
#include "slot_watcher.h"
#include "ws_connection.h"
#include "ws_reply.h"
#include "ws_sessions.h"

// Admits a WebSocket upgrade, whatever its path, by the Origin of its page: a refused origin gets
// 403; a new one in ask mode is held while the desktop's prompt asks the user (`gate`, when it
// can), else gets a close frame (1008) that says to approve it on the service's page. Without a
// policy every page is admitted.
class ws_handshark_task_t : public task_ws_handshake_t {
public:
    explicit ws_handshark_task_t(origin_policy_t* origins = nullptr, const settings_t& settings = settings_t(),
                                 origin_gate_t* gate = nullptr);

    ws_admission_t admit(http_data_t* http) override;
    bool on_handshark(http_data_t* http, std::string path) override;

private:
    ws_admission_t ask_user(http_data_t* http, const std::string& origin);

    origin_policy_t* _origins;
    origin_gate_t* _gate;
    long _close_timeout_ms;
};

// Who sent a request: its connection (null: none, as in tests) and whether its page is the
// service's own. On a worker only the connection's address and its fixed members may be used.
struct ws_caller_t {
    ws_connection_t* connection = nullptr;
    bool own_origin = false;
};

// The request dispatcher: every text message of every connection is one JSON request
// {"method": name, "params": {...}} and gets exactly one JSON reply on the same connection.
// The serving thread parses each request and answers at once what calls no module; the rest runs
// on the scheduler's workers (request_scheduler_t: one token at a time, a module-wide request
// alone) and its reply is handed back to the serving thread. A connection's requests run one
// after the other, so its replies leave in the order of its requests; with TOKENBRIDGE_MAX_PENDING
// of them waiting the stream stops reading it until replies leave.
class ws_task_t : public task_ws_recv_text_t {
public:
    // `origins` (not owned) answers the origin requests of the service's own page; null: none.
    // `gate` (not owned) holds the pages whose origin the user is being asked about; null: none.
    // `prompt` (not owned) asks the user for the PINs pages do not send; null: nobody is asked.
    explicit ws_task_t(const settings_t& settings = settings_t(), origin_policy_t* origins = nullptr,
                       origin_gate_t* gate = nullptr, prompt_t* prompt = nullptr);
    ~ws_task_t() override = default;
    ws_task_t(const ws_task_t&) = delete;
    ws_task_t& operator=(const ws_task_t&) = delete;

    bool on_text(http_data_t* http, std::string& text) override;
    bool on_close(http_data_t* http) override;
    // False once TOKENBRIDGE_MAX_PENDING of the connection's requests wait.
    bool takes_messages(http_data_t* http) override;

    // The reply to one request text, without the socket, on the calling thread (for one caller at
    // a time: tests and the fuzzer).
    ws_reply_t handle_request(const std::string& text, const ws_caller_t& caller = {});

    // Loads and initialises the start-up module (TOKENBRIDGE_MODULE) on a worker; requests that
    // call a module wait for it. It stays loaded for the life of the object.
    void load_start_up_module();
    // Waits at most `limit` for the module calls under way and waiting; false if one still runs.
    bool settle(std::chrono::milliseconds limit);

    p11_info _start_up;  // the start-up module; declared before _p11, so finalised after it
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

    using connection_ptr = std::shared_ptr<ws_connection_t>;

    connection_ptr connection_of(http_data_t* http);
    void start_waiting(const connection_ptr& connection);
    void start_request(const connection_ptr& connection, std::string text);
    void finish_request(const connection_ptr& connection, const std::string& reply);
    void answer(ws_connection_t& connection, const std::string& text, const ws_reply_t& reply);
    void send_reply(ws_connection_t& connection, const std::string& reply);
    void hold_if_full(ws_connection_t& connection);
    void user_answered(http_data_t* http, bool allowed, const std::string& reason);
    void end_sessions(const connection_ptr& connection);
    std::string finalize(const ws_caller_t& caller);
    work_reach_t reach_of(const std::string& name, json_value* params, const ws_caller_t& caller) const;
    work_reach_t everything_if_one_caller(work_reach_t reach) const;
    void note_module_mode(const p11_info& module);

    ws_reply_t dispatch(json_value& request, const ws_caller_t& caller);
    // The method and params of a request; false, with the reply, when they are unusable.
    bool read_request(json_value& request, std::string& name, json_value*& params, ws_reply_t& reply) const;
    // Requests that call no module; false, touching nothing, for any other.
    bool answer_at_once(const std::string& name, json_value* params, const ws_caller_t& caller, ws_reply_t& reply);
    ws_reply_t run_module_request(const std::string& name, json_value* params, const ws_caller_t& caller);
    bool run_cert_command(const std::string& name, json_value* params, const ws_caller_t& caller, ws_reply_t& reply);
    // Who asks the user for a PIN the caller's page did not send, naming the page's origin.
    pin_asker_t asker_of(const ws_caller_t& caller) const;
    std::string initialize_again();
    std::string load_pkcs11(json_value* params);
    // Loads the module named by "path" into _p11; "" on success, else the failure reply.
    std::string load_module(json_value* params);
    std::string load_again(const std::string& path);
    std::string call_function(const std::string& name, json_value* params, const ws_caller_t& caller);
    std::string subscribe_slot_events(json_value* params, ws_connection_t* connection);
    std::string unsubscribe_slot_events(http_data_t* http);
    void forget_subscriber(http_data_t* http);
    std::string service_info() const;
    void deliver_slot_events(const std::vector<slot_event_t>& events);

    const std::size_t _max_pending;  // TOKENBRIDGE_MAX_PENDING
    // The PINs of every page, through function requests and certificate commands; it locks itself.
    pin_guard_t _pins;
    ws_sessions_t _sessions;  // of _p11's module; it locks itself
    origin_policy_t* _origins;
    origin_gate_t* _gate;
    prompt_t* _prompt;
    const long _close_timeout_ms;  // TOKENBRIDGE_CLOSE_TIMEOUT_MS, for a page the user refused
    // Connections with requests, under the stream's _data_locker (the serving thread's).
    std::map<http_data_t*, connection_ptr> _connections;
    mutable std::mutex _path_lock;  // _p11_path, written by a load on a worker, read by getServiceInfo
    // The certificate commands share _p11_tmp: one at a time. Until their module is loaded the
    // first of them runs as a module-wide request, since loading initialises it.
    std::mutex _cert_commands;
    std::atomic<bool> _cert_module_loaded{false};
    std::atomic<bool> _p11_loaded{false};  // _p11 holds a module, which it keeps for good
    // A module refused calls from several threads (CKR_CANT_LOCK): every call then runs alone.
    std::atomic<bool> _one_caller{false};

    std::mutex _subscribers_lock;  // taken after a stream lock, never before one
    std::map<http_data_t*, subscriber_t> _subscribers;
    std::uint64_t _next_subscriber = 1;
    // After the modules and the sessions: its workers end before them.
    request_scheduler_t _scheduler;
    // Declared last: its thread stops before the members it uses go away. Its looks at the module
    // run as requests on no token in particular.
    slot_watcher_t _slot_watcher{
        [this](const std::function<void()>& calls) {
            _scheduler.run_here(everything_if_one_caller({work_reach_t::any, 0}), calls);
        },
        [this] { return _p11._dl ? _p11._functions : nullptr; },
        [this](const std::vector<slot_event_t>& events) { deliver_slot_events(events); }};
};

#endif
