#ifndef PUB_HTTP_HANDLER_T_H
#define PUB_HTTP_HANDLER_T_H

#include "public_t.h"
#include "pub_socket_handler_t.h"
#include "pub_settings.h"
#include "ws_frame_reader_t.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class pub_http_server_handler_t;
class pub_i_http_request_handler_t;
class pub_i_http_response_handler_t;
class pub_thread_pool_t;

// Kind of a request or reply body; the router marks an upgraded connection as wss.
enum class body_type { json = 1, xml = 2, str = 3, bin = 4, wss = 5 };

// Header name (lower case) -> value, in name order.
typedef std::map<std::string, std::string> http_header_t;
typedef http_header_t::iterator http_header_it_t;

// When true every body is also written to a cache file in get_temp_path(). Nothing sets it.
extern bool use_cache;
std::string get_temp_path(const char* prefix);

// Where the header parser stands between two reads, so a header block may arrive in any pieces.
struct http_header_reader_t {
    std::string name;
    std::string value;
    bool in_value = false;
    bool after_cr = false;
    long size = 0;  // header bytes read so far
};

// HTTP message state of one connection, hung on network_data_t::_http by the server reader.
// The peer's address is _network->_sock->_peer_addr.
// Made in pub_http_server_handler_t::make_http_data; freed in pub_http_server_handler_t::release_http_data.
class http_data_t {
public:
    http_data_t();
    virtual ~http_data_t() = default;  // a cache file closes with _file
    http_data_t(const http_data_t&) = delete;
    http_data_t& operator=(const http_data_t&) = delete;

    // Appends size bytes to _content (size 0 only records that nothing new arrived).
    bool write(const char* data, int size);
    std::string str_content();
    // tail_len 0: all of _content (buffer_len becomes its size); else its last tail_len bytes.
    // Null when the buffer is too small.
    unsigned char* bin_content(unsigned char* buffer, int& buffer_len, int tail_len);
    // Replaces _content by the decoding of chunked transfer coding.
    void remove_chunk();
    unsigned char* zip_content(unsigned char* buffer, int& len);
    unsigned char* unzip_content(unsigned char* buffer, int& len);
    // The value of the request line: the target immediately followed by the protocol version.
    std::string get_path();
    void create_cache_file(const char* prefix);

    SOCKET _sock;
    network_data_t* _network;
    bool _read_header;
    int _body_totle_length;
    int _body_left_length;
    bool _is_chunk_data;
    http_header_t _headers;
    // Body bytes in arrival order. On an upgraded connection: the bytes not yet taken as frames.
    std::vector<char> _content;
    int _content_last_write;
    std::string _file_name;
    std::ofstream _file;
    pub_i_http_request_handler_t* _req_handler;
    pub_http_server_handler_t* _server;
    body_type _req_type;
    pub_i_http_response_handler_t* _res_handler;

    http_header_reader_t _header_reader;
    ws_frame_reader_t _ws;  // an upgraded connection's frames; the bytes wait in _content
    // The connection is ended when the reader's tick finds this moment passed: the end of the
    // header time limit while the header is read, the end of the wait for the peer's close frame.
    std::optional<std::chrono::steady_clock::time_point> _deadline;
};

// One complete HTTP reply of any status and media type.
struct http_reply_t {
    int status = 200;
    std::string reason = "OK";
    std::string content_type = "text/html";
    std::string headers;  // extra header lines, each ending in "\r\n"
    std::string body;
    bool head_only = false;  // a HEAD request: the header block alone, announcing the body's length
};

// A request handler registered with the server reader: the first whose header callback accepts a
// request receives its body pieces and its end.
class pub_i_http_request_handler_t {
public:
    pub_i_http_request_handler_t(pub_http_server_handler_t* http_server_h, pub_thread_pool_t* pool)
        : _http_server_h(http_server_h), _thread_pool(pool) {}
    virtual ~pub_i_http_request_handler_t() = default;

    // The header block is complete; true accepts the request.
    virtual bool on_recieve_request_header(http_data_t* http_data) = 0;
    // A body piece of len bytes, already appended to _content; the result is the reader's.
    virtual bool on_recieve_request_data(SOCKET s, http_data_t* http_data, char* buffer, int len) = 0;
    // The body is complete, or the connection is ending; the result is the reader's.
    virtual bool on_recieve_request_end(SOCKET s, http_data_t* http_data) = 0;

    pub_http_server_handler_t* _http_server_h;
    pub_thread_pool_t* _thread_pool;
};

// Server-side HTTP reader: the data handler of the server's socket handler. It never waits for
// bytes that have not arrived: each readiness event (and each run of bytes the transport already
// holds) advances the connection's parse state.
class pub_http_server_handler_t : public pub_i_data_handler_t {
public:
    static constexpr int piece_size = 4096;
    static constexpr int missing_length_budget = 0x100000;
    using time_point = std::chrono::steady_clock::time_point;
    using clock_fn = std::function<time_point()>;

    explicit pub_http_server_handler_t(pub_socket_handler_t* sock_h, const settings_t& settings = settings_t());
    ~pub_http_server_handler_t() override = default;

    void add_handler(pub_i_http_request_handler_t* h);

    bool on_data(SOCKET s, network_data_t* data) override;
    bool on_data_end(SOCKET s, network_data_t* data) override;
    // Ends a connection whose deadline has passed (header time limit, close handshake).
    bool on_tick(SOCKET s, network_data_t* data) override;
    virtual bool on_recieve_data(SOCKET s, network_data_t* data);
    // A complete 200 reply with body, content type text/html; the connection stays open.
    virtual bool ret_response(SOCKET s, const std::string& body);
    virtual bool ret_response_str(SOCKET s, const std::string& body);
    // The reply in one write; the connection stays open.
    bool ret_reply(SOCKET s, const http_reply_t& reply);

    // Shuts the connection down; the stream removes it at its next pass.
    bool close_connection(SOCKET s);

    // The clock of the connections' deadlines (header time limit, close handshake): the steady
    // clock unless a test sets its own.
    time_point now() const { return _now(); }
    void set_clock(clock_fn now) { _now = std::move(now); }

    std::vector<pub_i_http_request_handler_t*> _http_req_hs;
    long _header_timeout_ms;  // TOKENBRIDGE_HEADER_TIMEOUT_MS
    long _max_header;         // TOKENBRIDGE_MAX_HEADER

private:
    enum class step_t { failed, read, idle };

    http_data_t* state_of(SOCKET s, network_data_t* data);
    http_data_t* make_http_data(SOCKET s, network_data_t* data);
    static void release_http_data(network_data_t* data);
    step_t receive_step(SOCKET s, http_data_t* http, network_data_t* data);
    step_t read_header_byte(SOCKET s, http_data_t* http, network_data_t* data);
    bool end_header_line(http_data_t* http);
    step_t finish_header(SOCKET s, http_data_t* http);
    step_t read_body_piece(SOCKET s, http_data_t* http, network_data_t* data);
    step_t after_body(SOCKET s, http_data_t* http);

    clock_fn _now = std::chrono::steady_clock::now;
};

#endif
