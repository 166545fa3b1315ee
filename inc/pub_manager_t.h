#ifndef PUB_MANAGER_T_H
#define PUB_MANAGER_T_H

// Facades assembled from the framework's parts: the one-call HTTP client, and the server and
// client of length-prefixed binary messages.

#include "pub_http_response_handler_t.h"
#include "pub_socket_handler_t.h"
#include "pub_socket_stream_t.h"
#include "pub_thread_pool_t.h"

#include <memory>
#include <string>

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
};

#endif
