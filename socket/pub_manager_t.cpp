#include "pub_manager_t.h"

#include "pub_log_t.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// http_client_t

http_client_t::http_client_t()
    : _sock_h(&_http_h),
      _http_h(&_sock_h, nullptr),
      _json_h(&_http_h),
      _xml_h(&_http_h),
      _str_h(&_http_h),
      _bin_h(&_http_h)
{
    _client.init(&_sock_h);
}

bool http_client_t::request_and_wait(std::string host, int port, std::string path, const char* data, int data_len,
                                     std::string head_ext, int timeout)
{
    g_log.write(log_t::L_DEBUG, "http_client_t::request path:%s:%d/%s", host.c_str(), port, path.c_str());
    socket_addr_t addr(host.c_str(), 0);
    addr.set_port(port);
    const SOCKET s = _client.connect(addr, timeout);
    if (s == -1)
        return false;
    if (!_client.start(0)) {
        _client.stop_all();
        return false;
    }
    // A request that did not go out leaves nothing to wait for: the connection is ended.
    const bool sent = _http_h.send_request(s, path, host, port, head_ext, data, data_len);
    if (!sent)
        _client.stop_socket(s);
    _client.wait(0xFFFFFF);
    return sent;
}

bool http_client_t::request(std::string host, int port, std::string path, const pub_xmlmsg_t& msg,
                            pub_xmlmsg_t& ret_msg, std::string head_ext, int timeout)
{
    std::string body;
    msg.get(body);
    _xml_h.clear();
    _http_h._http_res_h = &_xml_h;
    if (!request_and_wait(host, port, path, body.data(), static_cast<int>(body.size()), head_ext, timeout) ||
        !_xml_h._ret_msg.valid() || _http_h._http_res_h != &_xml_h)
        return false;
    _xml_h._ret_msg.copy_to(ret_msg);
    return true;
}

bool http_client_t::request(std::string host, int port, std::string path, const pub_jsonmsg_t& msg,
                            pub_jsonmsg_t& ret_msg, std::string head_ext, int timeout)
{
    std::string body;
    msg.get(body);
    _json_h.clear();
    _http_h._http_res_h = &_json_h;
    if (!request_and_wait(host, port, path, body.data(), static_cast<int>(body.size()), head_ext, timeout) ||
        !_json_h._ret_msg.valid() || _http_h._http_res_h != &_json_h)
        return false;
    _json_h._ret_msg.copy_to(ret_msg);
    return true;
}

bool http_client_t::request(std::string host, int port, std::string path, std::string data, std::string& ret_msg,
                            std::string head_ext, int timeout)
{
    g_log.write(log_t::L_DEBUG, "http_client_t::request path:%s:%d/%s", host.c_str(), port, path.c_str());
    _str_h.clear();
    _http_h._http_res_h = &_str_h;
    if (!request_and_wait(host, port, path, data.data(), static_cast<int>(data.size()), head_ext, timeout) ||
        _http_h._http_res_h != &_str_h || !_str_h._received)
        return false;
    ret_msg = _str_h._ret_msg;
    return true;
}

bool http_client_t::request(std::string host, int port, std::string path, const char* data, int data_len,
                            char* ret_msg, int& ret_msg_len, std::string head_ext, int timeout)
{
    g_log.write(log_t::L_DEBUG, "http_client_t::request path:%s:%d/%s", host.c_str(), port, path.c_str());
    _bin_h.clear();
    _http_h._http_res_h = &_bin_h;
    if (!request_and_wait(host, port, path, data, data_len, head_ext, timeout) || _http_h._http_res_h != &_bin_h ||
        _bin_h._ret_msg_len <= 0 || _bin_h._ret_msg_len >= ret_msg_len)
        return false;
    ret_msg_len = _bin_h._ret_msg_len;
    std::memcpy(ret_msg, _bin_h._ret_msg.get(), static_cast<size_t>(ret_msg_len));
    return true;
}
