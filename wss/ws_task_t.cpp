#include "ws_task_t.h"


#include <cstdio>
#include <new>
#include <optional>

#include "json.h"
#include "module_requests.h"
#include "origin_requests.h"
#include "p11_fields.h"
#include "p11_functions.h"
#include "pub_log_t.h"
#include "pub_http_handler_t.h"
#include "pub_socket_stream_t.h"
#include "ws_params.h"
#include "ws_trace.h"
#include "zel_commands.h"

namespace {

const char* const not_json_reply = "{\"result\": -1 , \"error\":\"request is not a json!\"}";

// The close code for a page whose origin the user has not approved yet.
constexpr int close_policy_violation = 1008;

std::string origin_of(http_data_t* http)
{
    auto origin = http->_headers.find("origin");
    return origin != http->_headers.end() ? origin->second : "";
}

const char* peer_text(http_data_t* http)
{
    if (http == nullptr || http->_network == nullptr || http->_network->_sock == nullptr)
        return "";
    return http->_network->_sock->_peer_addr.c_str();
}


std::string trimmed(const std::string& text)
{
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The one line that says whether the start-up module serves, and what to do when it does not.
void log_start_up_module(const p11_info& module, p11_info::load_result_t result, const std::string& path)
{
    const std::string shown = escape_for_log(path);
    const char* const remedy = "; set TOKENBRIDGE_MODULE to your token's PKCS#11 module (tokenbridge --help)";
    CK_INFO info{};
    switch (result) {
    case p11_info::load_result_t::loaded:
        if (module._functions->C_GetInfo(&info) != CKR_OK)
            info = CK_INFO{};
        g_log.write(log_t::L_INFO, "module loaded: %s (%s, version %u.%u, PKCS#11 %u.%u)", shown.c_str(),
                    escape_for_log(trimmed(padded_field(info.libraryDescription))).c_str(),
                    unsigned{info.libraryVersion.major}, unsigned{info.libraryVersion.minor},
                    unsigned{module._functions->version.major}, unsigned{module._functions->version.minor});
        return;
    case p11_info::load_result_t::missing:
        g_log.write(log_t::L_WARN, "no module at %s%s", shown.c_str(), remedy);
        return;
    case p11_info::load_result_t::not_allowed:
        g_log.write(log_t::L_WARN, "module %s not loaded: a module must be owned by root, export C_GetFunctionList "
                    "and lie in TOKENBRIDGE_MODULE_DIRS or be registered with p11-kit%s", shown.c_str(), remedy);
        return;
    case p11_info::load_result_t::not_a_module:
        g_log.write(log_t::L_WARN, "module %s not loaded: the library cannot be loaded%s", shown.c_str(), remedy);
        return;
    case p11_info::load_result_t::not_initialized:
        g_log.write(log_t::L_WARN, "module %s not loaded: its C_Initialize failed; is the token's service "
                    "(such as pcscd) running?", shown.c_str());
        return;
    }
}

}  // namespace

ws_handshark_task_t::ws_handshark_task_t(origin_policy_t* origins, const settings_t& settings, origin_gate_t* gate)
    : _origins(origins), _gate(gate), _close_timeout_ms(settings.number(setting_id::close_timeout_ms))
{
}

ws_admission_t ws_handshark_task_t::admit(http_data_t* http)
{
    if (_origins == nullptr)
        return {};
    std::string origin = origin_of(http);
    switch (_origins->judge(origin)) {
    case origin_policy_t::verdict_t::allowed:
        g_log.write(log_t::L_INFO, "origin admitted : %s", origin.empty() ? "(none: not a browser page)"
                                                                           : trace_escape(origin).c_str());
        return {};
    case origin_policy_t::verdict_t::forbidden:
        std::printf("origin refused : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::forbid, 0, "", _close_timeout_ms};
    case origin_policy_t::verdict_t::pending_full:
        std::printf("origin refused, the list of origins awaiting approval is full : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::forbid, 0, "", _close_timeout_ms};
    default:
        if (_gate != nullptr && _gate->asks())
            return ask_user(http, origin);
        std::printf("origin awaits approval : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::close, close_policy_violation, origin_gate_t::approve_on_page_reason,
                _close_timeout_ms};
    }
}

// The upgrade completes and the page waits for the user's answer, without reconnecting; one the
// user refused already is closed at once.
ws_admission_t ws_handshark_task_t::ask_user(http_data_t* http, const std::string& origin)
{
    if (_gate->refused(origin)) {
        _origins->forget_pending(origin);
        std::printf("origin refused by the user before : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::close, close_policy_violation, origin_gate_t::refusal_reason, _close_timeout_ms};
    }
    pub_socket_stream_t* stream = nullptr;
    if (http->_server != nullptr && http->_server->_sock_h != nullptr)
        stream = http->_server->_sock_h->_stream;
    if (stream == nullptr)
        return {ws_admission_t::close, close_policy_violation, origin_gate_t::approve_on_page_reason, _close_timeout_ms};
    _gate->hold(http, origin, stream);
    return {};
}

bool ws_handshark_task_t::on_handshark(http_data_t*, std::string)
{
    return true;
}

ws_task_t::ws_task_t(const settings_t& settings, origin_policy_t* origins, origin_gate_t* gate, prompt_t* prompt)
    : task_ws_recv_text_t(settings),
      _start_up(settings.text(setting_id::module), settings.text(setting_id::module_dirs)),
      _p11(settings.text(setting_id::module), settings.text(setting_id::module_dirs)),
      _p11_tmp(settings.text(setting_id::module), settings.text(setting_id::module_dirs)),
      _trace(settings.number(setting_id::trace) != 0),
      _default_module(settings.text(setting_id::module)),
      _module_places{settings.text(setting_id::module), settings.text(setting_id::module_dirs)},
      _max_pending(static_cast<std::size_t>(settings.number(setting_id::max_pending))),
      _sessions(_pins, settings),
      _origins(origins),
      _gate(gate),
      _prompt(prompt),
      _close_timeout_ms(settings.number(setting_id::close_timeout_ms))
{
    if (_gate != nullptr)
        _gate->set_answer([this](http_data_t* http, bool allowed, const std::string& reason) {
            user_answered(http, allowed, reason);
        });
}

void ws_task_t::load_start_up_module()
{
    _scheduler.submit({work_reach_t::module, 0}, [this] {
        log_start_up_module(_start_up, _start_up.load(nullptr), _default_module);
        note_module_mode(_start_up);
    });
}

bool ws_task_t::settle(std::chrono::milliseconds limit)
{
    return _scheduler.wait_idle(limit);
}

// Called under the stream's lock, before the connection's state is freed. Its sessions are closed
// on the workers, once its last request has ended.
bool ws_task_t::on_close(http_data_t* http)
{
    forget_subscriber(http);
    if (_gate != nullptr)
        _gate->forget(http);
    auto found = _connections.find(http);
    if (found == _connections.end())
        return true;
    connection_ptr connection = found->second;
    _connections.erase(found);
    connection->http = nullptr;
    connection->waiting.clear();
    if (!connection->running)
        end_sessions(connection);
    return true;
}

// On the serving thread, under the stream's lock.
bool ws_task_t::on_text(http_data_t* http, std::string& text)
{
    connection_ptr connection = connection_of(http);
    connection->waiting.push_back(std::move(text));
    start_waiting(connection);
    hold_if_full(*connection);
    return true;
}

bool ws_task_t::takes_messages(http_data_t* http)
{
    auto found = _connections.find(http);
    return found == _connections.end() || found->second->waiting.size() < _max_pending;
}

ws_task_t::connection_ptr ws_task_t::connection_of(http_data_t* http)
{
    connection_ptr& connection = _connections[http];
    if (connection)
        return connection;
    connection = std::make_shared<ws_connection_t>();
    connection->http = http;
    if (http->_server != nullptr && http->_server->_sock_h != nullptr)
        connection->stream = http->_server->_sock_h->_stream;
    connection->peer = peer_text(http);
    connection->origin = origin_of(http);
    connection->own_origin = _origins != nullptr && _origins->is_own(connection->origin);
    connection->awaiting_user = _gate != nullptr && _gate->holds(http);
    return connection;
}

// On the serving thread: the user answered for the page's origin. An allowed page's requests,
// held so far, start; a refused one is closed, what it sent unanswered.
void ws_task_t::user_answered(http_data_t* http, bool allowed, const std::string& reason)
{
    auto found = _connections.find(http);
    if (allowed) {
        if (found == _connections.end())
            return;
        const connection_ptr connection = found->second;
        connection->awaiting_user = false;
        start_waiting(connection);
        hold_if_full(*connection);
        return;
    }
    if (found != _connections.end()) {
        found->second->waiting.clear();
        hold_if_full(*found->second);  // reads again, for the peer's answer to the close
    }
    if (http->_ws.closing() || http->_ws.finished())
        return;
    send_close(http, close_policy_violation, reason);
    http->_ws.close_sent();
    http->_deadline = http->_server->now() + std::chrono::milliseconds(_close_timeout_ms);
}

// A connection's requests run one after the other: the next starts when the reply to the one
// before has been sent. Those that call no module are answered here and then.
void ws_task_t::start_waiting(const connection_ptr& connection)
{
    while (!connection->running && !connection->awaiting_user && !connection->waiting.empty() &&
           connection->http != nullptr) {
        std::string text = std::move(connection->waiting.front());
        connection->waiting.pop_front();
        start_request(connection, std::move(text));
    }
}

namespace {

// Runs `body`; a parameter refused or memory run out on the way becomes the reply. True when the
// request has its reply.
template <typename Body>
bool guarded(ws_reply_t& reply, Body body)
{
    try {
        return body();
    } catch (const param_error& error) {
        reply = {error_reply(-1, std::string("bad parameter: ") + error.what() + "!")};
    } catch (const std::bad_alloc&) {
        reply = {error_reply(-1, "out of memory!")};
    }
    return true;
}

}  // namespace

void ws_task_t::start_request(const connection_ptr& connection, std::string text)
{
    auto request = std::make_shared<json_scoped_value>();  // freed on every way out
    const ws_caller_t caller{connection.get(), connection->own_origin};
    ws_reply_t reply;
    std::string name;
    json_value* params = nullptr;
    work_reach_t reach;
    // set_json reads at most json_max_text bytes of it.
    if (request->set_json(text.c_str()) != JSON_OK)
        reply = {not_json_reply, reply_trace_t::none};
    else if (!guarded(reply, [&] {
                 if (!read_request(*request, name, params, reply) || answer_at_once(name, params, caller, reply))
                     return true;
                 reach = reach_of(name, params, caller);
                 return false;
             })) {
        pub_socket_stream_t* stream = connection->stream;
        if (stream != nullptr) {
            connection->running = true;
            _scheduler.submit(reach, [this, connection, request, name, params, text = std::move(text), stream] {
                ws_reply_t reply;
                guarded(reply, [&] {
                    reply = run_module_request(name, params, {connection.get(), connection->own_origin});
                    return true;
                });
                if (_trace)
                    write_trace(request_trace(connection->peer.c_str(), text, reply));
                stream->run_or_post([this, connection, text = std::move(reply.text)] { finish_request(connection, text); });
            });
            return;
        }
        // Without a stream to hand a reply back to, the request runs here.
        guarded(reply, [&] {
            reply = run_module_request(name, params, caller);
            return true;
        });
    }
    answer(*connection, text, reply);
}

// Under the stream's lock, on the worker or back on the serving thread: the connection may have
// ended meanwhile.
void ws_task_t::finish_request(const connection_ptr& connection, const std::string& reply)
{
    connection->running = false;
    if (connection->http == nullptr) {
        end_sessions(connection);
        return;
    }
    send_reply(*connection, reply);
    start_waiting(connection);
    // Messages read while the connection was full wait in its frame buffer.
    if (connection->held)
        take_frames(connection->http);
    hold_if_full(*connection);
}

void ws_task_t::answer(ws_connection_t& connection, const std::string& text, const ws_reply_t& reply)
{
    if (_trace)
        write_trace(request_trace(connection.peer.c_str(), text, reply));
    send_reply(connection, reply.text);
}

// A connection whose close handshake has begun takes no more replies.
void ws_task_t::send_reply(ws_connection_t& connection, const std::string& reply)
{
    http_data_t* http = connection.http;
    if (http == nullptr || http->_ws.closing() || http->_ws.finished())
        return;
    send_text(http, reply);
}

// With TOKENBRIDGE_MAX_PENDING requests waiting behind the one under way the stream reads no more
// of the connection, and takes no more messages of what it has read (takes_messages).
void ws_task_t::hold_if_full(ws_connection_t& connection)
{
    http_data_t* http = connection.http;
    if (http == nullptr)
        return;
    const bool full = connection.waiting.size() >= _max_pending;
    if (full == connection.held || http->_server == nullptr || http->_server->_sock_h == nullptr)
        return;
    if (http->_server->_sock_h->hold_requests(http->_sock, full))
        connection.held = full;
}

// One piece of work per token the connection holds sessions on, each in that token's turn. The
// work holds the connection's record, whose address owns the sessions until they are closed.
void ws_task_t::end_sessions(const connection_ptr& connection)
{
    for (CK_SLOT_ID slot : _sessions.slots_of(connection.get())) {
        _scheduler.submit(everything_if_one_caller({work_reach_t::token, slot}), [this, connection, slot] {
            _sessions.end_connection(connection.get(), _p11._functions, &slot);
        });
    }
}

namespace {

// Requests on the module as a whole: they load or initialise it, or end every session in it.
const char* const module_wide[] = {"loadPKCS11", "subscribeSlotEvents", "C_Initialize"};

bool is_module_wide(const std::string& name)
{
    for (const char* wide : module_wide)
        if (name == wide)
            return true;
    return false;
}

bool is_cert_command(const std::string& name)
{
    return name == "ZEL_GetCertList" || name == "ZEL_Sign";
}

}  // namespace

// Where a request that calls a module runs: on the token of its session (one the caller owns;
// any other session is refused without a call) or of its "slotID", else on no token in particular.
work_reach_t ws_task_t::reach_of(const std::string& name, json_value* params, const ws_caller_t& caller) const
{
    // Once a module is loaded, "loadPKCS11" only compares paths: pages send it at every start.
    if (name == "loadPKCS11" && _p11_loaded)
        return everything_if_one_caller({work_reach_t::any, 0});
    if (is_module_wide(name) || (is_cert_command(name) && !_cert_module_loaded))
        return {work_reach_t::module, 0};
    if (is_cert_command(name) || name.compare(0, 2, "C_") != 0)
        return everything_if_one_caller({work_reach_t::any, 0});
    ws_params_t values(params);
    if (params != nullptr && params->find_first_val("hSession") != nullptr) {
        std::optional<CK_SLOT_ID> slot = _sessions.slot_of(caller.connection, values.ulong("hSession"));
        if (slot)
            return everything_if_one_caller({work_reach_t::token, *slot});
    } else if (params != nullptr && params->find_first_val("slotID") != nullptr) {
        return everything_if_one_caller({work_reach_t::token, values.ulong("slotID")});
    }
    return everything_if_one_caller({work_reach_t::any, 0});
}

work_reach_t ws_task_t::everything_if_one_caller(work_reach_t reach) const
{
    return _one_caller ? work_reach_t{work_reach_t::module, 0} : reach;
}

void ws_task_t::note_module_mode(const p11_info& module)
{
    if (module._dl && module._one_caller)
        _one_caller = true;
}

ws_reply_t ws_task_t::handle_request(const std::string& text, const ws_caller_t& caller)
{
    json_scoped_value request;  // freed on every way out, an unexpected exception included
    // set_json reads at most json_max_text bytes of it.
    if (request.set_json(text.c_str()) != JSON_OK)
        return {not_json_reply, reply_trace_t::none};
    ws_reply_t reply;
    guarded(reply, [&] {
        reply = dispatch(request, caller);
        return true;
    });
    return reply;
}

ws_reply_t ws_task_t::dispatch(json_value& request, const ws_caller_t& caller)
{
    std::string name;
    json_value* params = nullptr;
    ws_reply_t reply;
    if (!read_request(request, name, params, reply) || answer_at_once(name, params, caller, reply))
        return reply;
    return run_module_request(name, params, caller);
}

bool ws_task_t::read_request(json_value& request, std::string& name, json_value*& params, ws_reply_t& reply) const
{
    json_value* method = request.find_first_val("method");
    if (method == nullptr) {
        reply = {reply_text("{'result': -1 ,'error':'not found method!'}")};
        return false;
    }
    params = request.find_first_val("params");
    if (params != nullptr && params->type == JSON_NULL)
        params = nullptr;
    if (params != nullptr && params->type != JSON_OBJECT) {
        reply = {error_reply(-1, "params must be an object!")};
        return false;
    }
    name = param_text(method, "method");
    return true;
}

bool ws_task_t::answer_at_once(const std::string& name, json_value* params, const ws_caller_t& caller,
                               ws_reply_t& reply)
{
    if (run_origin_request(name, params, _origins, caller.own_origin, reply))
        return true;
    // Without a path nothing is loaded, so no worker is needed to refuse it.
    if (name == "loadPKCS11" && (params == nullptr || ws_params_t(params).text("path").empty())) {
        reply = {load_pkcs11(params)};
        return true;
    }
    if (name == "getServiceInfo") {
        reply = {service_info()};
        return true;
    }
    if (name == "unsubscribeSlotEvents") {
        reply = {unsubscribe_slot_events(caller.connection != nullptr ? caller.connection->http : nullptr)};
        return true;
    }
    return false;
}

// On a worker (or the caller's thread, from handle_request).
ws_reply_t ws_task_t::run_module_request(const std::string& name, json_value* params, const ws_caller_t& caller)
{
    ws_reply_t reply;
    if (run_cert_command(name, params, caller, reply))
        return reply;
    // The registry's files and the module directories are read here, never on the serving thread.
    if (::run_module_request(name, _module_places, reply))
        return reply;
    if (name == "loadPKCS11")
        return {load_pkcs11(params)};
    if (name == "subscribeSlotEvents")
        return {subscribe_slot_events(params, caller.connection)};
    if (name == "C_Initialize" && _p11._dl)
        return {initialize_again()};
    if (name == "C_Finalize" && _p11._dl)
        return {finalize(caller)};
    return {call_function(name, params, caller)};
}

// A page's C_Finalize closes its own sessions only (the module stays initialised for the others):
// work on no token in particular that takes each of the caller's tokens in turn, so that it waits
// for a long call on one of them but holds nobody else up.
std::string ws_task_t::finalize(const ws_caller_t& caller)
{
    for (CK_SLOT_ID slot : _sessions.slots_of(caller.connection)) {
        token_claim_t claim(&_scheduler, slot);
        _sessions.end_connection(caller.connection, _p11._functions, &slot);
    }
    return reply_text("{'result': %d }", 0);
}

// A page that finalised the module may initialise it again, with the locking a load asks for.
std::string ws_task_t::initialize_again()
{
    bool one_caller = false;
    const CK_RV rv = p11_info::initialize(_p11._functions, one_caller);
    if (one_caller)
        _one_caller = true;
    return reply_text("{'result': %d }", result_number(rv));
}

bool ws_task_t::run_cert_command(const std::string& name, json_value* params, const ws_caller_t& caller,
                                 ws_reply_t& reply)
{
    if (!is_cert_command(name))
        return false;
    std::lock_guard<std::mutex> one_at_a_time(_cert_commands);
    run_zel_command(name, params, _p11_tmp, _pins, reply, &_scheduler, asker_of(caller));
    if (_p11_tmp._dl && !_p11_tmp._one_caller)
        _cert_module_loaded = true;
    note_module_mode(_p11_tmp);
    return true;
}

std::string ws_task_t::load_pkcs11(json_value* params)
{
    if (params == nullptr)
        return reply_text("{'result': -1 ,'error':'loadPKCS11 param error!'}");
    std::string failure = load_module(params);
    return failure.empty() ? reply_text("{'result': 0}") : failure;
}

std::string ws_task_t::load_module(json_value* params)
{
    std::string path = ws_params_t(params).text("path");
    // A page names the module it wants: the start-up module is not one it may take by default.
    if (path.empty())
        return error_reply(-1, "module path not allowed!");
    if (_p11._dl)
        return load_again(path);
    const p11_info::load_result_t loaded = _p11.load(path.c_str());
    note_module_mode(_p11);
    _p11_loaded = _p11._dl != nullptr;
    switch (loaded) {
    case p11_info::load_result_t::loaded: {
        std::lock_guard<std::mutex> guard(_path_lock);
        _p11_path = path;
        return "";
    }
    case p11_info::load_result_t::not_initialized:
        return reply_text("{'result': -1 ,'error':'p11 file:%s load error !'}", json_escape_text(path).c_str());
    case p11_info::load_result_t::missing:
        return error_reply(-1, "no module at " + path + "!");
    default:
        // The same answer whether the file is missing, unsafe or no module, so that pages cannot
        // probe the disk with it.
        return error_reply(-1, "module path not allowed!");
    }
}

// Every PKCS#11 request goes to the one loaded module, so a request for another one must fail
// rather than look as if it had been served.
std::string ws_task_t::load_again(const std::string& path)
{
    if (_p11.holds(path))
        return "";
    return error_reply(-1, "another PKCS#11 module is loaded: " + _p11._path + "!");
}

// The connection's events come from the module that serves its requests, loaded here if need be.
// A module-wide request, on a worker: the connection is looked at under its stream's lock.
std::string ws_task_t::subscribe_slot_events(json_value* params, ws_connection_t* connection)
{
    if (connection == nullptr || connection->stream == nullptr)
        return error_reply(-1, "slot events need a connection!");
    std::string failure = load_module(params);
    if (!failure.empty())
        return failure;
    {
        locker_t& stream_lock = connection->stream->_data_locker;
        std::lock_guard<locker_t> stream(stream_lock);
        http_data_t* http = connection->http;
        if (http == nullptr)
            return reply_text("{'result': 0}");  // ended meanwhile: nobody to tell
        std::lock_guard<std::mutex> guard(_subscribers_lock);
        if (_subscribers.count(http) == 0)
            _subscribers[http] = {_next_subscriber++, &stream_lock};
    }
    _slot_watcher.start();
    // A connection that ended meanwhile has left the list, and stopped nothing yet started.
    std::lock_guard<std::mutex> guard(_subscribers_lock);
    if (_subscribers.empty())
        _slot_watcher.stop();
    return reply_text("{'result': 0}");
}

std::string ws_task_t::unsubscribe_slot_events(http_data_t* http)
{
    forget_subscriber(http);
    return reply_text("{'result': 0}");
}

void ws_task_t::forget_subscriber(http_data_t* http)
{
    std::lock_guard<std::mutex> guard(_subscribers_lock);
    _subscribers.erase(http);
    if (_subscribers.empty())
        _slot_watcher.stop();
}

// On the watcher's thread. Each connection is written to under its stream's lock, and only if it is
// still the same subscription: a connection that ended has left the list under that lock.
void ws_task_t::deliver_slot_events(const std::vector<slot_event_t>& events)
{
    std::vector<std::string> texts;
    for (const slot_event_t& event : events) {
        texts.push_back(slot_event_text(event));
        if (_trace)
            write_trace("event : " + texts.back() + "\n\n");
    }
    std::vector<std::pair<http_data_t*, subscriber_t>> listeners;
    {
        std::lock_guard<std::mutex> guard(_subscribers_lock);
        listeners.assign(_subscribers.begin(), _subscribers.end());
    }
    for (const auto& [http, subscriber] : listeners) {
        std::lock_guard<locker_t> stream(*subscriber.stream_lock);
        {
            std::lock_guard<std::mutex> guard(_subscribers_lock);
            auto still = _subscribers.find(http);
            if (still == _subscribers.end() || still->second.id != subscriber.id)
                continue;
        }
        if (http->_ws.closing() || http->_ws.finished())
            continue;
        for (const std::string& text : texts)
            send_text(http, text);
    }
}

// What the service's page shows: the version, the module start-up loads (and the certificate
// commands use for an empty path), and the module "loadPKCS11" loaded, if any.
std::string ws_task_t::service_info() const
{
    std::lock_guard<std::mutex> guard(_path_lock);
    return reply_text("{'result': 0 ,'version':'%s','module':'%s','loadedModule':'%s'}", TOKENBRIDGE_VERSION,
                      json_escape_text(_default_module).c_str(),
                      json_escape_text(_p11_path).c_str());
}

pin_asker_t ws_task_t::asker_of(const ws_caller_t& caller) const
{
    return {_prompt, caller.connection != nullptr ? caller.connection->origin : ""};
}

std::string ws_task_t::call_function(const std::string& name, json_value* params, const ws_caller_t& caller)
{
    if (_p11._dl == nullptr)
        return reply_text("{'result': -1 ,'error':'please call loadPKCS11 first!'}");
    // Functions the service does not pass through answer 0 when the module's list has them;
    // names outside the list (newer interfaces, anything else) are not the module's to answer.
    void* address = _p11.function_address(name.c_str());
    if (address == nullptr)
        return reply_text("{'result': -1 ,'error':'dlsym get method error!'}");
    const p11_function_t* entry = find_p11_function(name);
    if (entry == nullptr)
        return reply_text("{'result': %d}", 0);
    ws_params_t values(params);
    std::string reply;
    if (!_sessions.intercept(*entry, address, values, caller.connection, _p11._functions, reply, asker_of(caller)))
        reply = entry->run(*entry, address, values);
    // A token's idle time starts when its call has ended, however long the call took.
    _sessions.used(*entry, values, caller.connection);
    return reply;
}
