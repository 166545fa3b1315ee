#ifndef PUB_MANAGER_T_H
#define PUB_MANAGER_T_H

// Facades assembled from the framework's parts: the one-call HTTP client, and the server and
// client of length-prefixed binary messages.

#include "pub_http_response_handler_t.h"
#include "pub_settings.h"
#include "pub_socket_handler_t.h"
#include "pub_socket_stream_t.h"
#include "pub_thread_pool_t.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One request per call: opens a connection, sends the request, blocks until the connection has
// ended (or the idle limit of timeout / 1000 quiet seconds passed; no limit below 1000) and hands
// back the reply in the form of the request. One request at a time per client.
class http_client_t {
public:
    http_client_t();
    virtual ~http_client_t() = default;
    http_client_t(const http_client_t&) = delete;
    http_client_t& operator=(const http_client_t&) = delete;

    // Sends and waits; true when the request went out and the connection has ended. Whether a
    // reply arrived is for the typed forms to tell.
    bool request_and_wait(std::string host, int port, std::string path, const char* data, int data_len,
                          std::string head_ext, int timeout);
    // Each typed form selects its own response handler and forgets its previous reply first, and
    // is true only with a reply of its form.
    bool request(std::string host, int port, std::string path, const pub_xmlmsg_t& msg, pub_xmlmsg_t& ret_msg,
                 std::string head_ext, int timeout);
    bool request(std::string host, int port, std::string path, const pub_jsonmsg_t& msg, pub_jsonmsg_t& ret_msg,
                 std::string head_ext, int timeout);
    bool request(std::string host, int port, std::string path, std::string data, std::string& ret_msg,
                 std::string head_ext, int timeout);
    // ret_msg_len: the capacity of ret_msg on entry, which must exceed the reply's length; the
    // reply's length on success.
    bool request(std::string host, int port, std::string path, const char* data, int data_len, char* ret_msg,
                 int& ret_msg_len, std::string head_ext, int timeout);

    pub_socket_stream_t _client;
    pub_socket_handler_t _sock_h;
    pub_http_client_handler_t _http_h;
    pub_http_json_response_handler_t _json_h;
    pub_http_xml_response_handler_t _xml_h;
    pub_http_str_response_handler_t _str_h;
    pub_http_bin_response_handler_t _bin_h;

private:
    // Selects handler (forgetting its previous reply), sends and waits; true when the request went
    // out and the handler was still the one selected at the end.
    template <typename Handler>
    bool request_with(Handler& handler, const std::string& host, int port, const std::string& path, const char* data,
                      int data_len, const std::string& head_ext, int timeout);
    template <typename Handler, typename Message>
    bool request_document(Handler& handler, const std::string& host, int port, const std::string& path,
                          const Message& msg, Message& ret_msg, const std::string& head_ext, int timeout);
};

// ---------------------------------------------------------------------------------------------
// Length-prefixed binary messages. A frame is N (4 bytes, big-endian: the count of the bytes that
// follow), the marker 0x0A 0x00, and N - 2 bytes of payload.

// The frame of payload, ready to write.
std::string make_buffer_frame(const char* payload, int len);

// Cuts frames out of a connection's bytes as they arrive, whatever pieces they come in. Hung on
// the connection record's _http slot by the buffer server or client and freed by its on_data_end.
class buffer_frame_reader_t {
public:
    enum class result_t {
        more,        // no whole frame yet
        frame,       // block holds N bytes: marker and payload
        bad_length,  // N below 2 or above the limit: the connection must end
    };

    explicit buffer_frame_reader_t(std::uint32_t max_length);
    void append(const char* bytes, int count);
    // The next whole frame, if any; length receives N.
    result_t next(std::unique_ptr<char[]>& block, std::uint32_t& length);

private:
    std::uint32_t _max_length;
    std::vector<char> _pending;
};

// One message handed to the server's task as its parameter. It lives while the task runs and is
// released by the server afterwards, with its payload and its descriptor.
class buffer_task_t {
public:
    buffer_task_t(pub_socket_handler_t* sock_h, SOCKET sock, char* buffer, int len);
    ~buffer_task_t();
    buffer_task_t(const buffer_task_t&) = delete;
    buffer_task_t& operator=(const buffer_task_t&) = delete;

    // Writes payload to the connection as one frame; false when the connection is gone.
    bool reply(const char* payload, int len) const;

    pub_socket_handler_t* _sock_h;
    // A descriptor of the record's own for the connection: the connection may end while the task
    // runs, and its number be reused by another, without a reply reaching the wrong peer.
    SOCKET _sock;
    char* _buffer;  // the payload, 2 bytes into _block
    int _len;
    std::unique_ptr<char[]> _block;  // marker and payload
};

// Listens for connections that each carry frames; every frame runs the task on a pool worker
// (at most ten at once; reading waits while all are busy). A frame announcing more than
// TOKENBRIDGE_BUFFER_MAX_FRAME bytes ends its connection before anything is allocated for it.
class buffer_server_t : public pub_i_data_handler_t {
public:
    explicit buffer_server_t(const settings_t& settings = settings_t());
    ~buffer_server_t() override;

    // Before the first frame arrives. The task receives a buffer_task_t* and must not keep it.
    void set_task(task_t* task);
    bool start_listen(const char* listen_on_ip, int listen_on_port);
    bool stop_listen();
    bool wait(int timeout);
    bool on_data(SOCKET s, network_data_t* data) override;
    bool on_data_end(SOCKET s, network_data_t* data) override;

    pub_thread_pool_t _thread_pool;
    pub_socket_stream_t _server;
    pub_socket_handler_t _sock_h;
    task_t* _task;
    std::uint32_t _max_frame;

private:
    // Runs the user's task on a record and releases the record.
    class dispatch_t : public task_t {
    public:
        explicit dispatch_t(buffer_server_t* server) : _owner(server) {}
        bool run(void* param) override;

    private:
        buffer_server_t* _owner;
    };

    bool dispatch(SOCKET s, std::unique_ptr<char[]> block, std::uint32_t length);

    dispatch_t _dispatch;
};

// Sends one caller-built frame per request on a new connection and reads one framed reply of at
// most 40960 bytes with the marker 0x0A 0x00.
class buffer_client_t : public pub_i_data_handler_t {
public:
    static constexpr std::uint32_t max_reply = 40960;

    buffer_client_t();
    ~buffer_client_t() override = default;

    // True when the frame went out and the connection has ended (or the idle limit of
    // timeout / 1000 quiet seconds passed); a reply arrived when _response_buffer_len > 0.
    bool request(std::string host, int port, const char* buffer, int buffer_len, int timeout);
    // Always false: one reply ends the connection.
    bool on_data(SOCKET s, network_data_t* data) override;
    bool on_data_end(SOCKET s, network_data_t* data) override;

    pub_socket_stream_t _client;
    pub_socket_handler_t _sock_h;
    std::unique_ptr<char[]> _response_buffer;  // payload of the last reply
    int _response_buffer_len;                  // 0 when the last request got no whole reply
};

#endif
