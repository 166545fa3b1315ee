#ifndef PUB_HTTP_REQUEST_HANDLER_T_H
#define PUB_HTTP_REQUEST_HANDLER_T_H

#include "pub_http_handler_t.h"
#include "pub_thread_pool_t.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The ids under which the router keeps its tasks; add_task replaces the default task of an id.
enum task_id_t : int {
    TASK_NULL = 1,       // task_null_t: a request that is not served
    TASK_HANDSHAKE = 2,  // task_ws_handshake_t: answers an upgrade request
    TASK_TEXT = 3,       // task_ws_recv_text_t: frames of an upgraded connection
    TASK_PAGE = 4,       // task_status_page_t: answers a request without an upgrade header
};

// Replies with a fixed page and ends the connection.
class task_null_t : public task_t {
public:
    bool run(void* p) override;
};

// Answers a request without an upgrade header with the service's status page and ends the connection.
class task_status_page_t : public task_t {
public:
    bool run(void* p) override;
};

// Base of the WebSocket tasks: frames and sends server messages (never masked).
class task_ws_task_t : public task_t {
public:
    // One text frame carrying text unchanged. Returns 1 whatever the writes returned.
    int send_text(http_data_t* http, std::string text);

protected:
    void send_frame(http_data_t* http, int opcode, const std::string& payload);
    // A close frame with `code` and a short `reason` (at most 123 bytes are sent).
    void send_close(http_data_t* http, int code, const std::string& reason = "");
};

// What becomes of an upgrade request, decided before it is answered.
struct ws_admission_t {
    enum kind_t {
        accept,  // 101, then on_handshark
        forbid,  // 403 Forbidden, and the connection is closed
        close,   // 101, then at once a close frame with close_code and reason (which a page can read)
    };
    kind_t kind = accept;
    int close_code = 0;
    std::string reason;
    long close_wait_ms = 5000;  // how long the peer may take to answer that close frame
};

// The opening handshake: asks admit, then answers an upgrade request with 101 and calls on_handshark.
class task_ws_handshake_t : public task_ws_task_t {
public:
    bool run(void* p) override;
    // Every request is accepted unless a derived task says otherwise (from its Origin header, say).
    virtual ws_admission_t admit(http_data_t* http);
    // path is get_path(): the request target immediately followed by the protocol version.
    virtual bool on_handshark(http_data_t* http, std::string path);
};

// Frame reception of an upgraded connection: its ws_frame_reader_t assembles every message whole,
// whatever pieces its frames arrive in, and checks the protocol's rules; this task hands each
// message to on_text and sends what the reader asks for (pongs, close frames).
// Messages longer than TOKENBRIDGE_MAX_MESSAGE bytes close the connection with code 1009; the
// default is what a request can use, as the dispatcher parses at most 40959 bytes.
class task_ws_recv_text_t : public task_ws_task_t {
public:
    explicit task_ws_recv_text_t(const settings_t& settings = settings_t());

    bool run(void* p) override;
    // One whole text or binary message; reply with send_text(http, ...) from inside.
    virtual bool on_text(http_data_t* http, std::string& text);
    // The connection has ended.
    virtual bool on_close(http_data_t* http);
    // False while the connection is to take no more messages: the frames after the last one
    // taken wait in its buffer until take_frames runs again.
    virtual bool takes_messages(http_data_t* http);
    // Acts on the whole frames the connection's buffer holds, message by message while it takes
    // them. On the stream's thread, under its _data_locker.
    void take_frames(http_data_t* http);
    // The server is stopping: starts the close handshake with code 1001 (going away), unless one
    // is under way. The caller holds the stream's _data_locker.
    void going_away(http_data_t* http);

private:
    void act(http_data_t* http, ws_action_t& action);
    void refuse(http_data_t* http, int code, const char* reason);

    std::uint64_t _max_message;  // TOKENBRIDGE_MAX_MESSAGE
    long _close_timeout_ms;      // TOKENBRIDGE_CLOSE_TIMEOUT_MS
};

// Request router: an upgrade request becomes a WebSocket connection served by the tasks under
// TASK_HANDSHAKE and TASK_TEXT; any other request is answered by TASK_PAGE (by default the
// service's status page).
class pub_http_request_handler_t : public pub_i_http_request_handler_t {
public:
    pub_http_request_handler_t(pub_http_server_handler_t* http_server_h, pub_thread_pool_t* pool,
                               const settings_t& settings = settings_t());
    ~pub_http_request_handler_t() override;

    // The caller keeps ownership of task; a default task that it replaces is released.
    void add_task(int id, task_t* task);

    bool on_recieve_request_header(http_data_t* http_data) override;
    bool on_recieve_request_data(SOCKET s, http_data_t* http_data, char* buffer, int len) override;
    bool on_recieve_request_end(SOCKET s, http_data_t* http_data) override;

    // The page that answers a request without an upgrade header, unless task 4 is replaced.
    static std::string status_page();


    std::map<int, task_t*> _http_tasks;

private:
    bool run_task(int id, http_data_t* http_data);

    std::map<int, std::unique_ptr<task_t>> _default_tasks;
};

#endif
