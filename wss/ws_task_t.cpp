#include "ws_task_t.h"


#include <cstdio>
#include <new>

#include "json.h"
#include "module_requests.h"
#include "origin_requests.h"
#include "p11_functions.h"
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


}  // namespace

ws_handshark_task_t::ws_handshark_task_t(origin_policy_t* origins, const settings_t& settings)
    : _origins(origins), _close_timeout_ms(settings.number(setting_id::close_timeout_ms))
{
}

ws_admission_t ws_handshark_task_t::admit(http_data_t* http)
{
    if (_origins == nullptr)
        return {};
    std::string origin = origin_of(http);
    switch (_origins->judge(origin)) {
    case origin_policy_t::verdict_t::allowed:
        return {};
    case origin_policy_t::verdict_t::forbidden:
        std::printf("origin refused : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::forbid, 0, "", _close_timeout_ms};
    case origin_policy_t::verdict_t::pending_full:
        std::printf("origin refused, the list of origins awaiting approval is full : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::forbid, 0, "", _close_timeout_ms};
    default:
        std::printf("origin awaits approval : %s\n", trace_escape(origin).c_str());
        return {ws_admission_t::close, close_policy_violation, "origin not approved yet: approve it on the tokenbridge page",
                _close_timeout_ms};
    }
}

bool ws_handshark_task_t::on_handshark(http_data_t*, std::string)
{
    return true;
}

ws_task_t::ws_task_t(const settings_t& settings, origin_policy_t* origins)
    : task_ws_recv_text_t(settings),
      _p11(settings.text(setting_id::module), settings.text(setting_id::module_dirs)),
      _p11_tmp(settings.text(setting_id::module), settings.text(setting_id::module_dirs)),
      _trace(settings.number(setting_id::trace) != 0),
      _default_module(settings.text(setting_id::module)),
      _module_places{settings.text(setting_id::module), settings.text(setting_id::module_dirs)},
      _sessions(_pins, settings),
      _origins(origins)
{
}

// Called under the stream's lock, before the connection's state is freed.
bool ws_task_t::on_close(http_data_t* http)
{
    forget_subscriber(http);
    std::lock_guard<std::mutex> serial(_requests);
    _sessions.end_connection(http, _p11._functions);
    return true;
}

bool ws_task_t::on_text(http_data_t* http, std::string& text)
{
    bool own_origin = _origins != nullptr && _origins->is_own(origin_of(http));
    ws_reply_t reply = handle_request(text, ws_caller_t{http, own_origin});
    if (_trace)
        write_trace(request_trace(peer_text(http), text, reply));
    send_text(http, reply.text);
    return true;
}

ws_reply_t ws_task_t::handle_request(const std::string& text, const ws_caller_t& caller)
{
    std::lock_guard<std::mutex> serial(_requests);
    json_scoped_value request;  // freed on every way out, an unexpected exception included
    // set_json reads at most json_max_text bytes of it.
    if (request.set_json(text.c_str()) != JSON_OK)
        return {not_json_reply, reply_trace_t::none};
    try {
        return dispatch(request, caller);
    } catch (const param_error& error) {
        return {error_reply(-1, std::string("bad parameter: ") + error.what() + "!")};
    } catch (const std::bad_alloc&) {
        return {error_reply(-1, "out of memory!")};
    }
}

ws_reply_t ws_task_t::dispatch(json_value& request, const ws_caller_t& caller)
{
    json_value* method = request.find_first_val("method");
    if (method == nullptr)
        return {reply_text("{'result': -1 ,'error':'not found method!'}")};
    json_value* params = request.find_first_val("params");
    if (params != nullptr && params->type == JSON_NULL)
        params = nullptr;
    if (params != nullptr && params->type != JSON_OBJECT)
        return {error_reply(-1, "params must be an object!")};

    std::string name = param_text(method, "method");
    ws_reply_t reply;
    if (run_zel_command(name, params, _p11_tmp, _pins, reply))
        return reply;
    if (run_origin_request(name, params, _origins, caller.own_origin, reply))
        return reply;
    if (run_module_request(name, _module_places, reply))
        return reply;
    if (name == "loadPKCS11")
        return {load_pkcs11(params)};
    if (name == "getServiceInfo")
        return {service_info()};
    if (name == "subscribeSlotEvents")
        return {subscribe_slot_events(params, caller.connection)};
    if (name == "unsubscribeSlotEvents")
        return {unsubscribe_slot_events(caller.connection)};
    return {call_function(name, params, caller)};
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
    switch (_p11.load(path.c_str())) {
    case p11_info::load_result_t::loaded:
        _p11_path = path;
        return "";
    case p11_info::load_result_t::not_initialized:
        return reply_text("{'result': -1 ,'error':'p11 file:%s load error !'}", json_escape_text(path).c_str());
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
std::string ws_task_t::subscribe_slot_events(json_value* params, http_data_t* http)
{
    if (http == nullptr || http->_server == nullptr || http->_server->_sock_h == nullptr ||
        http->_server->_sock_h->_stream == nullptr)
        return error_reply(-1, "slot events need a connection!");
    std::string failure = load_module(params);
    if (!failure.empty())
        return failure;
    {
        std::lock_guard<std::mutex> guard(_subscribers_lock);
        if (_subscribers.count(http) == 0)
            _subscribers[http] = {_next_subscriber++, &http->_server->_sock_h->_stream->_data_locker};
    }
    _slot_watcher.start();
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
    return reply_text("{'result': 0 ,'version':'%s','module':'%s','loadedModule':'%s'}", TOKENBRIDGE_VERSION,
                      json_escape_text(_default_module).c_str(),
                      json_escape_text(_p11_path).c_str());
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
    if (_sessions.intercept(*entry, address, values, caller.connection, _p11._functions, reply))
        return reply;
    return entry->run(*entry, address, values);
}
