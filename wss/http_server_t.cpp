#include "http_server_t.h"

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
