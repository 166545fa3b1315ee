#ifndef PUB_HTTP_RESPONSE_HANDLER_T_H
#define PUB_HTTP_RESPONSE_HANDLER_T_H

// The client side of HTTP: pub_http_client_handler_t writes one request on a connection a stream
// opened and reads the response; a response handler receives the complete response and keeps its
// body as a JSON message, an XML message, a string or a byte buffer.

#include "pub_http_handler_t.h"
#include "pub_xmlmsg_t.h"

#include <memory>
#include <string>

class pub_http_client_handler_t;

class pub_i_http_response_handler_t {
public:
    explicit pub_i_http_response_handler_t(pub_http_client_handler_t* http_client_h) : _http_client_h(http_client_h) {}
    virtual ~pub_i_http_response_handler_t() = default;
    pub_i_http_response_handler_t(const pub_i_http_response_handler_t&) = delete;
    pub_i_http_response_handler_t& operator=(const pub_i_http_response_handler_t&) = delete;

    // Once per response, whatever its status code; false ends the connection.
    virtual bool on_recieve_response(SOCKET s, http_data_t* http_data) = 0;

    pub_http_client_handler_t* _http_client_h;
};

// Reads a response with the server reader's header rules. The response is delivered as soon as
// its body is complete: after Content-Length bytes, after the last chunk of a chunked body, or,
// for a body with neither, when the server closes the connection. One response per connection.
class pub_http_client_handler_t : public pub_i_data_handler_t {
public:
    static constexpr int piece_size = 4096;
    static constexpr int request_header_size = 40960;
    static constexpr int missing_length_budget = 0xa00000;
    static constexpr long max_header = 65536;

    pub_http_client_handler_t(pub_socket_handler_t* sock_h, pub_i_http_response_handler_t* http_res_h);
    ~pub_http_client_handler_t() override = default;

    bool on_data(SOCKET s, network_data_t* data) override;
    bool on_data_end(SOCKET s, network_data_t* data) override;
    virtual bool on_recieve_data(SOCKET s, network_data_t* data);
    // body passes through GbkToUtf8 first.
    virtual bool send_request(SOCKET s, std::string path, std::string host, int port, std::string head_ext,
                              const std::string& body);
    // A GET when body_len is 0, else a POST. head_ext is whole header lines, each ending in CR LF.
    // False when a write fails, or when the path or host holds a line break or the header block
    // would not fit its 40960-byte buffer (nothing is written then).
    virtual bool send_request(SOCKET s, std::string path, std::string host, int port, std::string head_ext,
                              const char* body, int body_len);

    pub_i_http_response_handler_t* _http_res_h;  // receives the complete response; not owned

private:
    http_data_t* state_of(SOCKET s, network_data_t* data);
    bool take_header(http_data_t* http, const char* bytes, int count, int& used);
    void finish_header(http_data_t* http);
    void take_body(http_data_t* http, const char* bytes, int count);
    bool body_complete(http_data_t* http) const;
    bool end_of_stream(SOCKET s, http_data_t* http);
    bool deliver(SOCKET s, http_data_t* http);
};

class pub_http_json_response_handler_t : public pub_i_http_response_handler_t {
public:
    explicit pub_http_json_response_handler_t(pub_http_client_handler_t* http_client_h);
    // Holds the body parsed as JSON; a body that does not parse leaves nothing held.
    bool on_recieve_response(SOCKET s, http_data_t* http_data) override;
    void clear();

    pub_jsonmsg_t _ret_msg;
};

class pub_http_xml_response_handler_t : public pub_i_http_response_handler_t {
public:
    explicit pub_http_xml_response_handler_t(pub_http_client_handler_t* http_client_h);
    // Holds the body parsed as XML; valid() reports a body that does not parse.
    bool on_recieve_response(SOCKET s, http_data_t* http_data) override;
    void clear();

    pub_xmlmsg_t _ret_msg;
};

class pub_http_str_response_handler_t : public pub_i_http_response_handler_t {
public:
    explicit pub_http_str_response_handler_t(pub_http_client_handler_t* http_client_h);
    bool on_recieve_response(SOCKET s, http_data_t* http_data) override;
    void clear();

    std::string _ret_msg;
    bool _received;  // a response arrived since the last clear (an empty body is a reply too)
};

class pub_http_bin_response_handler_t : public pub_i_http_response_handler_t {
public:
    explicit pub_http_bin_response_handler_t(pub_http_client_handler_t* http_client_h);
    // Replaces the buffer of the previous response.
    bool on_recieve_response(SOCKET s, http_data_t* http_data) override;
    void clear();

    std::unique_ptr<char[]> _ret_msg;
    int _ret_msg_len;
};

#endif
