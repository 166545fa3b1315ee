#ifndef WS_CONNECTION_H
#define WS_CONNECTION_H

#include <deque>
#include <string>

struct http_data_t;
class pub_socket_stream_t;

// One page connection as the dispatcher knows it. Made at its first request (ws_task_t::on_text)
// and shared by the work of its requests, it outlives the connection while work of it may still
// run; its address names the owner of the sessions it opened (ws_sessions_t) until they are closed,
// so no later connection can take them over. Freed with the last work or reply that holds it.
// `http`, `waiting`, `running`, `held` and `awaiting_user` are used only under the stream's _data_locker; the rest
// is set when it is made and only read after.
struct ws_connection_t {
    http_data_t* http = nullptr;            // null once the connection has ended
    pub_socket_stream_t* stream = nullptr;  // the listening stream: replies are handed back to its thread
    std::string peer;                       // its address, for the trace
    bool own_origin = false;                // its page is the service's own
    std::string origin;                     // its page's Origin exactly as sent; "" when none was
    std::deque<std::string> waiting;        // requests not started yet, oldest first
    bool running = false;                   // one of its requests is with the workers
    bool held = false;                      // the stream reads nothing more from it for now
    bool awaiting_user = false;             // its origin is put to the user: its requests wait
};

#endif
