#ifndef HTTP_SERVER_T_H
#define HTTP_SERVER_T_H

#include "pub_http_handler_t.h"
#include "pub_http_request_handler_t.h"
#include "pub_socket_stream_t.h"
#include "pub_ssl_handler_t.h"
#include "pub_thread_pool_t.h"

// The secure WebSocket server: one socket stream whose TLS handler feeds the HTTP reader, which
// hands upgraded connections to the task router. The members point at each other; none owns another.
class http_server_t {
public:
    explicit http_server_t(const settings_t& settings = settings_t());
    virtual ~http_server_t() = default;
    http_server_t(const http_server_t&) = delete;
    http_server_t& operator=(const http_server_t&) = delete;

    // Listens on the dotted address and port and starts the stream's thread; false if either fails.
    bool start_listen(const char* listen_on_ip, int listen_on_port);
    bool stop_listen();
    // Blocks until the stream's thread ends.
    bool wait();
    // Stores `task` under `id` in the router, for every connection served after this call.
    void add_task(int id, task_t* task);

    pub_thread_pool_t _thread_pool;
    pub_socket_stream_t _server;
    pub_ssl_handler_t _sock_h;
    pub_http_server_handler_t _http_h;
    pub_http_request_handler_t _req_h;
};

#endif
