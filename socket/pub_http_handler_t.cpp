#include "pub_http_handler_t.h"

#include "pub_log_t.h"
#include "pub_require.h"
#include "pub_settings.h"
#include "pub_xmlmsg_t.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

bool use_cache = false;

namespace {

int cache_file_counter = 0;

http_data_t* http_of(network_data_t* data)
{
    return data ? static_cast<http_data_t*>(data->_http) : nullptr;
}

bool is_http_request(const http_header_t& headers)
{
    return headers.count("post") != 0 || headers.count("get") != 0;
}

char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of the leading hexadecimal digits of text (a chunk-size line; extensions ignored).
unsigned long long leading_hex(std::string_view text, size_t from, size_t to)
{
    unsigned long long value = 0;
    for (size_t i = from; i < to && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value > (~0ULL >> 4))
            return ~0ULL;
        const char c = lower_ascii(text[i]);
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

} // namespace

std::string get_temp_path(const char*)
{
    return "./";
}

// ---------------------------------------------------------------------------------------------
// http_header_reader_t

http_header_reader_t::byte_t http_header_reader_t::take(char c, http_header_t& headers)
{
    if (after_cr) {
        if (c != '\n')
            return byte_t::line_end_missing;
        after_cr = false;
        if (name.empty() && value.empty())
            return byte_t::complete;
        headers[name] = value;
        name.clear();
        value.clear();
        in_value = false;
        return byte_t::more;
    }
    if (c == '\r') {
        after_cr = true;
        return byte_t::more;
    }
    if (!in_value) {
        if (c == ' ' || c == ':')
            in_value = true;
        else if (c != '\t' && c != '\n')
            name += lower_ascii(c);
    } else if (c != ' ' && c != '\t' && c != '\n') {
        value += c;
    }
    return byte_t::more;
}

// Both sides report a bad line end with the server's text.
void http_header_reader_t::log_line_end_missing()
{
    g_log.write(log_t::L_ERROR, "pub_http_server_handler_t::on_recieve_data error : not \\n after \\r !");
}

// ---------------------------------------------------------------------------------------------
// http_data_t

http_data_t::http_data_t()
    : _sock(INVALID_SOCKET),
      _network(nullptr),
      _read_header(true),
      _body_totle_length(0),
      _body_left_length(0),
      _is_chunk_data(false),
      _content_last_write(0),
      _req_handler(nullptr),
      _server(nullptr),
      _req_type(body_type::str),
      _res_handler(nullptr)
{
}

bool http_data_t::write(const char* data, int size)
{
    _content_last_write = size;
    if (size == 0)
        return true;
    _content.insert(_content.end(), data, data + size);
    if (use_cache && _file && _file->is_open())
        _file->write(data, size);
    return true;
}

std::string http_data_t::str_content()
{
    return std::string(_content.begin(), _content.end());
}

unsigned char* http_data_t::bin_content(unsigned char* buffer, int& buffer_len, int tail_len)
{
    const int size = static_cast<int>(_content.size());
    if (tail_len == 0 && buffer_len >= size) {
        std::copy(_content.begin(), _content.end(), buffer);
        buffer_len = size;
        return buffer;
    }
    if (tail_len != 0 && buffer_len >= tail_len && tail_len <= size) {
        std::copy(_content.end() - tail_len, _content.end(), buffer);
        return buffer;
    }
    g_log.write(log_t::L_ERROR, "http_data_t::bin_content error : out of memory !!!");
    return nullptr;
}

void http_data_t::remove_chunk()
{
    const std::string text = str_content();
    std::string result;
    size_t pos = 0;
    for (;;) {
        const size_t line_end = text.find("\r\n", pos);
        if (line_end == std::string::npos)
            break;
        const unsigned long long chunk_size = leading_hex(text, pos, line_end);
        if (chunk_size == 0)
            break;
        const size_t data_start = line_end + 2;
        if (data_start >= text.size())
            break;
        const size_t available = text.size() - data_start;
        result.append(text, data_start, static_cast<size_t>(std::min<unsigned long long>(chunk_size, available)));
        if (chunk_size > available)
            break;
        pos = data_start + static_cast<size_t>(chunk_size) + 2;
    }
    _content.assign(result.begin(), result.end());
}

// Called after every read of a chunked body: it looks at the body in place rather than copy it.
bool http_data_t::chunk_complete() const
{
    const std::string_view text(_content.data(), _content.size());
    size_t pos = 0;
    for (;;) {
        const size_t line_end = text.find("\r\n", pos);
        if (line_end == std::string_view::npos)
            return false;
        const unsigned long long chunk_size = leading_hex(text, pos, line_end);
        if (chunk_size == 0) {
            const size_t trailers = line_end + 2;
            return text.compare(trailers, 2, "\r\n") == 0 || text.find("\r\n\r\n", trailers) != std::string_view::npos;
        }
        if (chunk_size > text.size())
            return false;
        pos = line_end + 2 + static_cast<size_t>(chunk_size) + 2;
        if (pos > text.size())
            return false;
    }
}

unsigned char* http_data_t::zip_content(unsigned char*, int&)
{
    return nullptr;
}

unsigned char* http_data_t::unzip_content(unsigned char*, int&)
{
    return nullptr;
}

std::string http_data_t::get_path()
{
    for (const auto& header : _headers) {
        if (header.first == "get" || header.first == "post")
            return header.second;
    }
    return "";
}

void http_data_t::create_cache_file(const char* prefix)
{
    if (!use_cache)
        return;
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "_%Y%m%d_%H%M%S_", &local);
    char name[1024];
    std::snprintf(name, sizeof(name), "%s%s%d", prefix, stamp, cache_file_counter++);
    _file_name = get_temp_path(prefix) + name;
    _file = std::make_unique<std::ofstream>(_file_name, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!_file->is_open())
        g_log.write(log_t::L_ERROR, "http_data_t::write error : file open error:%s!!!\n", last_error_text().c_str());
}

// ---------------------------------------------------------------------------------------------
// pub_http_server_handler_t

pub_http_server_handler_t::pub_http_server_handler_t(pub_socket_handler_t* sock_h, const settings_t& settings)
    : pub_i_data_handler_t(sock_h),
      _header_timeout_ms(settings.number(setting_id::header_timeout_ms)),
      _max_header(settings.number(setting_id::max_header))
{
}

void pub_http_server_handler_t::add_handler(pub_i_http_request_handler_t* h)
{
    _http_req_hs.push_back(h);
}

bool pub_http_server_handler_t::on_data(SOCKET s, network_data_t* data)
{
    return on_recieve_data(s, data);
}

// One readiness event: at least one read (the socket is readable), then as long as the transport
// still holds received bytes, so nothing already decrypted waits for the next packet. A read that
// finds nothing yet (part of a TLS record) keeps the connection until its next readiness event.
bool pub_http_server_handler_t::on_recieve_data(SOCKET s, network_data_t* data)
{
    http_data_t* http = state_of(s, data);
    step_t step;
    do {
        step = receive_step(s, http, data);
    } while (step == step_t::read && _sock_h->_pending(s, data) > 0);
    return step != step_t::failed;
}

http_data_t* pub_http_server_handler_t::state_of(SOCKET s, network_data_t* data)
{
    http_data_t* http = http_of(data);
    if (http == nullptr)
        return make_http_data(s, data);
    g_log.write(log_t::L_DEBUG, "pub_http_server_handler_t::on_recieve_data : get http data:%08X!",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(http)));
    return http;
}

http_data_t* pub_http_server_handler_t::make_http_data(SOCKET s, network_data_t* data)
{
    auto* http = new http_data_t();
    data->_http = http;
    http->_read_header = true;
    http->_server = this;
    http->_sock = s;
    http->_network = data;
    http->_deadline = now() + std::chrono::milliseconds(_header_timeout_ms);
    g_log.write(log_t::L_DEBUG, "pub_http_server_handler_t::on_recieve_data : create http data:%08X ,network:%08X !",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(http)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    return http;
}

pub_http_server_handler_t::step_t pub_http_server_handler_t::receive_step(SOCKET s, http_data_t* http,
                                                                         network_data_t* data)
{
    if (http->_read_header)
        return read_header_byte(s, http, data);
    // An upgraded connection is a stream without a body budget: it lasts as long as its peer.
    if (http->_req_type == body_type::wss || http->_body_left_length > 0)
        return read_body_piece(s, http, data);
    return after_body(s, http);
}

// Header bytes are taken one at a time; with TLS they come from the session's buffer, and the
// caller only asks for another while the transport holds one, so this never waits.
pub_http_server_handler_t::step_t pub_http_server_handler_t::read_header_byte(SOCKET s, http_data_t* http,
                                                                             network_data_t* data)
{
    http_header_reader_t& reader = http->_header_reader;
    char c = 0;
    const int n = _sock_h->_recv(s, &c, 1, data);
    if (would_block(n))
        return step_t::idle;
    if (reader.after_cr && n != 1) {
        http_header_reader_t::log_line_end_missing();
        return step_t::failed;
    }
    if (n <= 0) {
        g_log.write(log_t::L_ERROR, "pub_http_server_handler_t::on_recieve_data error : recv return %d !", n);
        return step_t::failed;
    }
    if (++reader.size > _max_header) {
        g_log.write(log_t::L_ERROR,
                    "pub_http_server_handler_t::on_recieve_data error : header block longer than %ld bytes !",
                    _max_header);
        return step_t::failed;
    }
    switch (reader.take(c, http->_headers)) {
    case http_header_reader_t::byte_t::line_end_missing:
        http_header_reader_t::log_line_end_missing();
        return step_t::failed;
    case http_header_reader_t::byte_t::complete:
        return finish_header(s, http);
    case http_header_reader_t::byte_t::more:
        break;
    }
    return step_t::read;
}

pub_http_server_handler_t::step_t pub_http_server_handler_t::finish_header(SOCKET s, http_data_t* http)
{
    const auto length = http->_headers.find("content-length");
    if (length == http->_headers.end()) {
        // Every WebSocket upgrade goes this way, so it is no error worth a line by default.
        g_log.write(log_t::L_DEBUG, "pub_http_server_handler_t::on_recieve_data error : not found Content-Length ");
        http->_body_totle_length = missing_length_budget;
    } else {
        http->_body_totle_length = std::atoi(length->second.c_str());
    }
    http->_body_left_length = http->_body_totle_length;
    http->_read_header = false;
    http->_header_reader = http_header_reader_t();
    http->_deadline.reset();
    http->create_cache_file("server_request");

    for (pub_i_http_request_handler_t* handler : _http_req_hs) {
        if (!handler->on_recieve_request_header(http))
            continue;
        http->_req_handler = handler;
        // An upgraded connection has no HTTP body: its stream starts right after the header.
        if (http->_req_type == body_type::wss || http->_body_totle_length != 0)
            return step_t::read;
        return handler->on_recieve_request_end(s, http) ? step_t::read : step_t::failed;
    }
    g_log.write(log_t::L_ERROR, "pub_http_server_handler_t::on_recieve_data error : not found req_handler ERROR 0 !");
    return step_t::failed;
}

pub_http_server_handler_t::step_t pub_http_server_handler_t::read_body_piece(SOCKET s, http_data_t* http,
                                                                            network_data_t* data)
{
    const bool is_stream = http->_req_type == body_type::wss;
    char buffer[piece_size];
    const int want = is_stream ? piece_size : std::min(http->_body_left_length, piece_size);
    const int n = _sock_h->_recv(s, buffer, want, data);
    if (would_block(n))
        return step_t::idle;
    if (n <= 0) {
        g_log.write(log_t::L_DEBUG, "pub_http_server_handler_t::on_recieve_data error : client close the connect!");
        return step_t::failed;
    }
    http->write(buffer, n);
    if (!is_stream)
        http->_body_left_length -= n;
    if (http->_req_handler == nullptr) {
        g_log.write(log_t::L_ERROR, "pub_http_server_handler_t::on_recieve_data error : no req_handler ERROR 1 !");
        return step_t::failed;
    }
    return http->_req_handler->on_recieve_request_data(s, http, buffer, n) ? step_t::read : step_t::failed;
}

// The body has been consumed; nothing is read here.
pub_http_server_handler_t::step_t pub_http_server_handler_t::after_body(SOCKET s, http_data_t* http)
{
    if (!is_http_request(http->_headers)) {
        g_log.write(log_t::L_ERROR, "pub_http_server_handler_t::on_recieve_data error : not a HTTP request PKG! ");
        return step_t::failed;
    }
    if (http->_req_handler == nullptr) {
        g_log.write(log_t::L_ERROR, "pub_http_server_handler_t::on_recieve_data error : no req_handler ERROR 2 !");
        return step_t::failed;
    }
    return http->_req_handler->on_recieve_request_end(s, http) ? step_t::idle : step_t::failed;
}

void pub_http_server_handler_t::release_http_data(network_data_t* data)
{
    std::unique_ptr<http_data_t> http(http_of(data));
    data->_http = nullptr;
}

bool pub_http_server_handler_t::on_data_end(SOCKET s, network_data_t* data)
{
    http_data_t* http = http_of(data);
    if (http == nullptr)
        return true;
    bool result = true;
    if (http->_req_handler != nullptr)
        result = http->_req_handler->on_recieve_request_end(s, http);
    g_log.write(log_t::L_DEBUG, "pub_http_server_handler_t::on_data_end : delete http_data");
    release_http_data(data);
    return result;
}

bool pub_http_server_handler_t::on_tick(SOCKET s, network_data_t* data)
{
    if (data == nullptr || data->_sock == nullptr)
        return true;
    // A connection that has not sent a byte yet is on the header clock too.
    http_data_t* http = http_of(data);
    if (http == nullptr)
        http = make_http_data(s, data);
    if (!http->_deadline || now() < *http->_deadline)
        return true;
    if (http->_read_header)
        g_log.write(log_t::L_ERROR, "%d::pub_http_server_handler_t::on_tick error : header not complete within %ld ms , close it !",
                    s, _header_timeout_ms);
    else
        g_log.write(log_t::L_ERROR, "%d::pub_http_server_handler_t::on_tick error : peer did not close in time , close it !", s);
    return false;
}

bool pub_http_server_handler_t::ret_response(SOCKET s, const std::string& body)
{
    PUB_REQUIRE(s != 0 && s != SOCKET_ERROR);
    char header[piece_size];
    const int header_len = std::snprintf(header, sizeof(header),
                                         "HTTP/1.1 200 OK\r\n"
                                         "Server: Kelpserv\r\n"
                                         "Content-Length: %zu\r\n"
                                         "Content-Type: text/html\r\n\r\n",
                                         body.size());
    if (_sock_h->_write(s, header, header_len) <= 0)
        return false;
    return _sock_h->_write(s, body.data(), static_cast<int>(body.size())) > 0;
}

bool pub_http_server_handler_t::ret_response_xml(SOCKET s, const pub_xmlmsg_t& msg)
{
    std::string body;
    return ret_response(s, msg.get(body));
}

bool pub_http_server_handler_t::ret_response_json(SOCKET s, const pub_jsonmsg_t& msg)
{
    std::string body;
    return ret_response(s, msg.get(body));
}

bool pub_http_server_handler_t::ret_response_str(SOCKET s, const std::string& body)
{
    return ret_response(s, body);
}

bool pub_http_server_handler_t::ret_reply(SOCKET s, const http_reply_t& reply)
{
    PUB_REQUIRE(s != 0 && s != SOCKET_ERROR);
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n"
                       "Server: Kelpserv\r\n"
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\n"
                       "Content-Type: " + reply.content_type + "\r\n" + reply.headers + "\r\n";
    if (!reply.head_only)
        text += reply.body;
    return _sock_h->_write(s, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

bool pub_http_server_handler_t::close_connection(SOCKET s)
{
    return _sock_h->close_after_writes(s);
}
