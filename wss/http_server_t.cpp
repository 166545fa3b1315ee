#include "http_server_t.h"

#include <mutex>

namespace {

constexpr int pool_threads = 5;

}  // namespace

http_server_t::http_server_t(const settings_t& settings)
    : _thread_pool(pool_threads, pool_threads),
      _server(settings),
      _sock_h(&_http_h, settings),
      _http_h(&_sock_h, settings),
      _req_h(&_http_h, &_thread_pool, settings)
{
    _sock_h.init_ssl(false);
    _server.init(&_sock_h);
    _http_h.add_handler(&_req_h);
}

bool http_server_t::start_listen(const char* listen_on_ip, int listen_on_port)
{
    socket_addr_t address(listen_on_ip, static_cast<short>(listen_on_port));
    if (_server._listen_sock != -1) {
        _server.stop();
        _server.wait();
    }
    if (_server.listen_on(address) == -1)
        return false;
    return _server.start();
}

bool http_server_t::start_listen(SOCKET listening)
{
    if (_server._listen_sock != -1) {
        _server.stop();
        _server.wait();
    }
    _server.use_listen_socket(listening);
    return _server.start();
}

bool http_server_t::serving() const
{
    return _server.running();
}

void http_server_t::going_away()
{
    const auto task = _req_h._http_tasks.find(TASK_TEXT);
    auto* frames = task == _req_h._http_tasks.end() ? nullptr : dynamic_cast<task_ws_recv_text_t*>(task->second);
    if (frames == nullptr)
        return;
    std::lock_guard<locker_t> guard(_server._data_locker);
    for (const auto& entry : _server._datas) {
        auto* http = static_cast<http_data_t*>(entry.second->_http);
        if (http != nullptr && http->_req_type == body_type::wss)
            frames->going_away(http);
    }
}

bool http_server_t::stop_listen()
{
    if (_server._listen_sock != 0) {
        _server.stop();
        _server.wait();
        _thread_pool.stop();
    }
    return true;
}

bool http_server_t::wait()
{
    _server.wait();
    return true;
}

void http_server_t::add_task(int id, task_t* task)
{
    _req_h.add_task(id, task);
}
