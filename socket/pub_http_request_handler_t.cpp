/*
 * Serves the server side of each HTTP connection: the request handler maps task ids to task
 * objects and, from the parsed request headers, runs either the WebSocket handshake task or the
 * status-page task, and on later data the text-frame task. The handshake task answers the upgrade,
 * asks admit whether to accept, forbid or at once close the socket, then prunes the stored
 * headers. The text task feeds pending bytes to the connection's frame state (_ws), which returns
 * actions that act carries out by sending frames or closing. All tasks share the per-connection
 * http_data_t passed to run as a void pointer, and send through the server's socket handler.
 */
#include "pub_http_request_handler_t.h"

#include "crypto_tools.h"
#include "pub_log_t.h"
#include "pub_require.h"
#include "pub_settings.h"

#include <algorithm>
#include <iterator>

namespace {

// Fixed suffix of the WebSocket handshake: the accept value is the base64 of the SHA-1 digest of
// the client's key followed by this text.
const char* const ws_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Every task's run receives the connection's http_data_t as void*; a null one stops here through
// PUB_REQUIRE instead of being dereferenced.
http_data_t* as_http(void* p)
{
    PUB_REQUIRE(p != nullptr);
    return static_cast<http_data_t*>(p);
}

// Sends through the server's socket handler in a single call, with size narrowed to int.
void write_all(http_data_t* http, const char* bytes, size_t size)
{
    http->_server->_sock_h->_write(http->_sock, bytes, static_cast<int>(size));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// task_null_t

bool task_null_t::run(void* p)
{
    http_data_t* http = as_http(p);
    http->_server->ret_response_str(http->_sock, "<html><body>this is a null</body></html>");
    // The state stays with the reader, which is still using it; it goes when the connection ends.
    http->_server->close_connection(http->_sock);
    return true;
}

// ---------------------------------------------------------------------------------------------
// task_status_page_t

// A plain request (a browser opening the address, for instance to accept the local certificate)
// is answered at once and its connection ended.
bool task_status_page_t::run(void* p)
{
    http_data_t* http = as_http(p);
    http->_server->ret_response(http->_sock, pub_http_request_handler_t::status_page());
    http->_server->close_connection(http->_sock);
    return true;
}

// ---------------------------------------------------------------------------------------------
// task_ws_task_t

int task_ws_task_t::send_text(http_data_t* http, std::string text)
{
    // Always reports 1 once the frame is handed to send_frame, whatever the write did.
    send_frame(http, OPCODE_TEXT, text);
    return 1;
}

// Header, length and payload leave in one write, so in one TLS record where the payload fits one:
// a frame split over records waits, on a connection without TCP_NODELAY, for the peer's delayed
// acknowledgement of the first part.
void task_ws_task_t::send_frame(http_data_t* http, int opcode, const std::string& payload)
{
    const std::uint64_t length = payload.size();
    // Payload length decides the header form: up to 125 fits the second byte itself, up to 65535
    // takes a 16-bit extension, anything larger a 64-bit one. For 300 bytes extra is 2, the second
    // byte is PAYLOAD_LEN_EXT16 and the loop appends 0x01 then 0x2C, most significant first.
    const size_t extra = length <= 125 ? 0 : length <= 0xFFFF ? 2 : 8;
    std::string frame;
    frame.reserve(2 + extra + payload.size());
    // FIN is set on the first byte, so every message leaves as a single unfragmented frame; no
    // mask bit or masking key is written.
    frame += static_cast<char>(FIN | opcode);
    // The unary plus turns the marker constants into integers so the branches of the conditional
    // share a type with length.
    frame += static_cast<char>(extra == 0 ? length : extra == 2 ? +PAYLOAD_LEN_EXT16 : +PAYLOAD_LEN_EXT64);
    for (size_t i = 0; i < extra; ++i)
        frame += static_cast<char>(length >> (8 * (extra - 1 - i)));
    // The cast to char in the loop keeps only the low byte of each shift.
    frame += payload;
    write_all(http, frame.data(), frame.size());
}

void task_ws_task_t::send_close(http_data_t* http, int code, const std::string& reason)
{
    // A control frame's payload is at most 125 bytes: the code and 123 bytes of reason.
    const char payload[2] = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
    // The code goes big-endian ahead of the reason, so 0x0102 gives bytes 0x01, 0x02; a 200-byte
    // reason is cut to its first 123 bytes, keeping the payload at 125 and the frame in the short
    // length form.
    send_frame(http, CLOSE_CONN, std::string(payload, sizeof(payload)) + reason.substr(0, 123));
}

// ---------------------------------------------------------------------------------------------
// task_ws_handshake_t

bool task_ws_handshake_t::run(void* p)
{
    http_data_t* http = as_http(p);
    const auto key = http->_headers.find("sec-websocket-key");
    g_log.write(log_t::L_DEBUG, "task_ws_handshake_t::run :%d !", static_cast<int>(http->_headers.size()));
    if (key == http->_headers.end()) {
        g_log.write(log_t::L_ERROR, "task_ws_handshake_t::run error :  not find sec-websocket-key in header !");
        http->_server->close_connection(http->_sock);
        return false;
    }

    // The 20-byte SHA-1 digest of key plus suffix becomes, base64-encoded, the 28-character
    // Sec-WebSocket-Accept value the client checks.
    const std::string keyed = key->second + ws_guid;
    char digest[20];
    sha1_encode(keyed.data(), static_cast<int>(keyed.size()), digest, sizeof(digest));
    const std::string accept = base64_encode(digest, sizeof(digest));
    g_log.write(log_t::L_DEBUG, "task_ws_handshake_t::run :  %s , %s !", key->second.c_str(), accept.c_str());

    // The accept value is computed before admission, but a forbidden connection never sees it: it
    // gets a plain 403 and is closed without upgrading.
    const ws_admission_t admission = admit(http);
    if (admission.kind == ws_admission_t::forbid) {
        // Content-Length 19 counts exactly the body "origin not allowed" with its newline;
        // changing the text means changing the number.
        const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "Content-Length: 19\r\n"
                                      "Connection: close\r\n\r\n"
                                      "origin not allowed\n";
        write_all(http, forbidden.data(), forbidden.size());
        http->_server->close_connection(http->_sock);
        return false;
    }

    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n"
                              "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    write_all(http, reply.data(), reply.size());
    // A close admission still completes the upgrade, since a close frame only means something on a
    // WebSocket; the close frame follows the 101 in a separate write.
    if (admission.kind == ws_admission_t::close) {
        // Only the peer's answering close frame is taken from here on.
        send_close(http, admission.close_code, admission.reason);
        // close_sent records in the frame state that our close went out, and the deadline from
        // close_wait_ms bounds the wait for the answer; on_handshark is not called on this path.
        http->_ws.close_sent();
        http->_deadline = http->_server->now() + std::chrono::milliseconds(admission.close_wait_ms);
        return true;
    }
    // on_handshark's result is ignored; it runs before the pruning below, so it still sees every
    // header.
    on_handshark(http, http->get_path());
    // An open WebSocket reads nothing of its request again but its Origin, which names its page
    // for as long as it lives: the other headers go, so that an idle connection holds little.
    for (auto it = http->_headers.begin(); it != http->_headers.end();)
        it = it->first == "origin" ? std::next(it) : http->_headers.erase(it);
    return true;
}

// Default admission: a default-constructed ws_admission_t, which run treats as acceptance unless
// its kind is forbid or close.
ws_admission_t task_ws_handshake_t::admit(http_data_t*)
{
    return {};
}

// Default hook that does nothing; run ignores its return value.
bool task_ws_handshake_t::on_handshark(http_data_t*, std::string)
{
    return true;
}

// ---------------------------------------------------------------------------------------------
// task_ws_recv_text_t

task_ws_recv_text_t::task_ws_recv_text_t(const settings_t& settings)
    : _max_message(static_cast<std::uint64_t>(settings.number(setting_id::max_message))),
      _close_timeout_ms(settings.number(setting_id::close_timeout_ms))
{
}

// Default hook: each complete message's payload is discarded.
bool task_ws_recv_text_t::on_text(http_data_t*, std::string&)
{
    return true;
}

// Default hook for the end of the stream: nothing is done and run still returns true.
bool task_ws_recv_text_t::on_close(http_data_t*)
{
    return true;
}

// Takes every complete frame from the connection's pending bytes; an incomplete one stays there
// until the rest arrives.
bool task_ws_recv_text_t::run(void* p)
{
    http_data_t* http = as_http(p);
    // A last write of zero or less means no new bytes arrived; on_recieve_request_end makes an
    // empty write to reach this branch, so the stream's end is reported through on_close.
    if (http->_content_last_write <= 0) {
        g_log.write(log_t::L_DEBUG, "task_ws_recv_text_t::run error : _content_last_write <= 0 !");
        on_close(http);
        return true;
    }
    // The message limit from settings is given to the frame state on the first data only; a zero
    // limit in the state means it is not yet set.
    if (http->_ws.max_message() == 0)
        http->_ws.set_max_message(_max_message);
    take_frames(http);
    return true;
}

bool task_ws_recv_text_t::takes_messages(http_data_t*)
{
    return true;
}

void task_ws_recv_text_t::take_frames(http_data_t* http)
{
    // While takes_messages allows it (the default always does), each pass takes frames, drops the
    // consumed bytes from _content and carries out the resulting actions.
    while (takes_messages(http)) {
        std::vector<ws_action_t> actions;
        const size_t taken = http->_ws.take(http->_content.data(), http->_content.size(), actions, true);
        // Erasing before acting keeps _content holding only unconsumed bytes even when an action
        // sends or closes the connection.
        http->_content.erase(http->_content.begin(), http->_content.begin() + static_cast<std::ptrdiff_t>(taken));
        for (ws_action_t& action : actions)
            act(http, action);
        // The loop stops when nothing could be taken, leaving an incomplete frame for later, or
        // when nothing is left.
        if (taken == 0 || http->_content.empty())
            break;
    }
}

void task_ws_recv_text_t::act(http_data_t* http, ws_action_t& action)
{
    switch (action.kind) {
    case ws_action_t::deliver:
        on_text(http, action.payload);
        break;
    case ws_action_t::pong:
        // A ping is answered with a pong carrying the same payload.
        send_frame(http, OPCODE_PONG, action.payload);
        break;
    case ws_action_t::echo_close:
        g_log.write(log_t::L_DEBUG, "task_ws_recv_text_t::run : client CLOSE_CONN !");
        // The peer's close payload is echoed back before the connection is closed, completing the
        // close handshake from this side.
        send_frame(http, CLOSE_CONN, action.payload);
        http->_server->close_connection(http->_sock);
        break;
    case ws_action_t::refuse:
        refuse(http, action.code, action.reason);
        break;
    case ws_action_t::end:
        g_log.write(log_t::L_DEBUG, "task_ws_recv_text_t::run : client CLOSE_CONN !");
        // end closes the connection without sending any frame.
        http->_server->close_connection(http->_sock);
        break;
    }
}

void task_ws_recv_text_t::going_away(http_data_t* http)
{
    std::vector<ws_action_t> actions;
    // The frame state decides what the close needs and returns actions, which act runs like those
    // from incoming frames.
    http->_ws.close(WS_CLOSE_GOING_AWAY, "the server is stopping", actions);
    for (ws_action_t& action : actions)
        act(http, action);
}

// Starts the close handshake with code; the peer gets a limited time to answer it.
void task_ws_recv_text_t::refuse(http_data_t* http, int code, const char* reason)
{
    g_log.write(log_t::L_ERROR, "%d::task_ws_recv_text_t::run error : %s , close the connection with code %d !",
                http->_sock, reason, code);
    send_close(http, code);
    // The connection stays open after the close frame so the peer's reply can still be read; the
    // timeout from settings caps that wait.
    http->_deadline = http->_server->now() + std::chrono::milliseconds(_close_timeout_ms);
}

// ---------------------------------------------------------------------------------------------
// pub_http_request_handler_t

pub_http_request_handler_t::pub_http_request_handler_t(pub_http_server_handler_t* http_server_h,
                                                       pub_thread_pool_t* pool, const settings_t& settings)
    : pub_i_http_request_handler_t(http_server_h, pool)
{
    // The handler owns its built-in tasks in _default_tasks; _http_tasks maps each id to the task
    // actually run and starts out pointing at the owned ones.
    _default_tasks[TASK_NULL] = std::make_unique<task_null_t>();
    _default_tasks[TASK_HANDSHAKE] = std::make_unique<task_ws_handshake_t>();
    _default_tasks[TASK_TEXT] = std::make_unique<task_ws_recv_text_t>(settings);
    _default_tasks[TASK_PAGE] = std::make_unique<task_status_page_t>();
    for (const auto& task : _default_tasks)
        _http_tasks[task.first] = task.second.get();
}

pub_http_request_handler_t::~pub_http_request_handler_t()
{
    // _http_tasks holds only borrowed pointers, so clearing it destroys no task.
    _http_tasks.clear();
}

// Tasks added from outside stay owned by the caller and must outlive their use. When task replaces
// a built-in one of the same id, the owned default is destroyed; adding that same default again
// keeps it.
void pub_http_request_handler_t::add_task(int id, task_t* task)
{
    _http_tasks[id] = task;
    const auto own = _default_tasks.find(id);
    if (own != _default_tasks.end() && own->second.get() != task)
        _default_tasks.erase(own);
}

std::string pub_http_request_handler_t::status_page()
{
    // The version macro is spliced in as a string literal at compile time.
    return "<html><head><title>tokenbridge</title></head>"
           "<body><p>tokenbridge " TOKENBRIDGE_VERSION " is running.</p></body></html>";
}

bool pub_http_request_handler_t::run_task(int id, http_data_t* http_data)
{
    const auto task = _http_tasks.find(id);
    // False for an unknown id, a null task or a task whose run fails.
    return task != _http_tasks.end() && task->second != nullptr && task->second->run(http_data);
}

bool pub_http_request_handler_t::on_recieve_request_header(http_data_t* http_data)
{
    // Any request carrying an upgrade header takes the WebSocket path, whatever its value;
    // everything else gets the status page. Both branches return true whatever the task reports.
    if (http_data->_headers.count("upgrade") != 0) {
        http_data->_req_type = body_type::wss;
        run_task(TASK_HANDSHAKE, http_data);
        return true;
    }
    http_data->_req_type = body_type::str;
    run_task(TASK_PAGE, http_data);
    return true;
}

bool pub_http_request_handler_t::on_recieve_request_data(SOCKET, http_data_t* http_data, char*, int)
{
    // Frame data is only expected after an upgrade; a page request is closed as soon as it is
    // answered.
    if (http_data->_req_type == body_type::wss)
        run_task(TASK_TEXT, http_data);
    else
        g_log.write(log_t::L_ERROR, "pub_http_request_handler_t::on_recieve_request_data error : ERROR 0 !");
    return true;
}

// Either way the connection has nothing left to serve.
bool pub_http_request_handler_t::on_recieve_request_end(SOCKET, http_data_t* http_data)
{
    if (http_data->_req_type == body_type::wss) {
        // The empty write is there for the text task's check of _content_last_write, whose
        // non-positive value sends its run to on_close.
        http_data->write(nullptr, 0);
        run_task(TASK_TEXT, http_data);
        return false;
    }
    // A page request ends here once it is answered: nothing went wrong.
    g_log.write(log_t::L_DEBUG, "pub_http_request_handler_t::on_recieve_request_data error : ERROR 1!");
    return false;
}
