/*
 * Client side of HTTP over the shared socket handler: send_request writes a GET or POST header and
 * body, and on_recieve_data reads the response one recv per readiness event. Per-connection state
 * lives in an http_data_t hung from network_data_t::_http, created on the first read and deleted
 * in on_data_end. Bytes pass first through the header reader, then into the body under its
 * Content-Length or, without one, until chunked framing completes, a byte budget runs out or the
 * server closes. The finished body is handed once to the response handler, whose kinds keep it as
 * JSON, XML, a string or raw bytes for the caller.
 */
#include "pub_http_response_handler_t.h"

#include "crypto_tools.h"
#include "pub_log_t.h"
#include "pub_require.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each response handler counts its calls (for its log line) across the process.
std::atomic<int> json_calls{0};
std::atomic<int> xml_calls{0};
std::atomic<int> str_calls{0};
std::atomic<int> bin_calls{0};

// Only the low bits of the pointer are kept, enough to tell state objects apart in the log with
// %08X.
unsigned low_bits(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

// A path or host with a line break (or any control byte) would smuggle header lines in.
bool fits_request_line(const std::string& text)
{
    // Every byte below 0x20 fails, so CR, LF and tab are all rejected; bytes from 0x80 up pass
    // because they are compared unsigned.
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool is_chunked(const http_data_t* http)
{
    auto it = http->_headers.find("transfer-encoding");
    // Matches "chunked" anywhere in the Transfer-Encoding value, so "gzip, chunked" counts too.
    return it != http->_headers.end() && it->second.find("chunked") != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// pub_http_client_handler_t

pub_http_client_handler_t::pub_http_client_handler_t(pub_socket_handler_t* sock_h,
                                                     pub_i_http_response_handler_t* http_res_h)
    : pub_i_data_handler_t(sock_h), _http_res_h(http_res_h)
{
}

bool pub_http_client_handler_t::send_request(SOCKET s, std::string path, std::string host, int port,
                                             std::string head_ext, const std::string& body)
{
    // The text body is converted with GbkToUtf8 first, so Content-Length is the converted size,
    // not the input's.
    const std::string utf8 = GbkToUtf8(body);
    return send_request(s, path, host, port, head_ext, utf8.data(), static_cast<int>(utf8.size()));
}

// The port is not part of the Host line.
bool pub_http_client_handler_t::send_request(SOCKET s, std::string path, std::string host, int, std::string head_ext,
                                             const char* body, int body_len)
{
    PUB_REQUIRE(s != 0 && s != SOCKET_ERROR);
    if (!fits_request_line(path) || !fits_request_line(host)) {
        g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::send_request error : control character in path or host !");
        return false;
    }
    // A zero-length body makes a GET, any other a POST; head_ext is inserted verbatim and must
    // consist of whole header lines, each ending in CRLF.
    const std::string header = std::string(body_len == 0 ? "GET " : "POST ") + path + " HTTP/1.1\r\n" +
                               "Host: " + host + "\r\n" + "User-Agent: Java/1.8.0_66\r\n" +
                               "Accept: text/html,image/gif, image/jpeg, *; q=.2, */*; q=.2\r\n" +
                               "Content-Length: " + std::to_string(body_len) + "\r\n" + head_ext +
                               "Connection: Keep-Alive\r\n\r\n";
    // The length check comes before any write, so an oversized header sends nothing at all.
    if (header.size() > static_cast<size_t>(request_header_size)) {
        g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::send_request error : header block longer than %d bytes !",
                    request_header_size);
        return false;
    }
    if (_sock_h->_write(s, header.data(), static_cast<int>(header.size())) <= 0)
        return false;
    if (body_len <= 0)
        return true;
    // With use_cache set, the body is also copied to a "client_request" cache file through a
    // temporary http_data_t that goes away at the end of this block.
    if (use_cache) {
        http_data_t cache;
        cache.create_cache_file("client_request");
        cache.write(body, body_len);
    }
    // Header and body go out in two writes; a body write returning zero or less reports false.
    return _sock_h->_write(s, body, body_len) > 0;
}

bool pub_http_client_handler_t::on_data(SOCKET s, network_data_t* data)
{
    return on_recieve_data(s, data);
}

// One readiness event, one read: the header bytes go through the shared header rules, the bytes
// after the blank line are the body's. Never waits for bytes that have not arrived.
bool pub_http_client_handler_t::on_recieve_data(SOCKET s, network_data_t* data)
{
    http_data_t* http = state_of(s, data);
    if (http->_res_handler != nullptr)
        return false;  // the response was delivered and its handler kept the connection: nothing more is read
    char buffer[piece_size];
    const bool length_known = !http->_read_header && !http->_is_chunk_data;
    // With a known length the read asks for no more than the body still needs, so bytes of a later
    // response stay in the socket: with 10 bytes left and a larger piece_size it reads 10, and
    // with none left it still asks for 1. While the header is read, or the length is unknown, a
    // full piece is read.
    const int want = length_known ? std::min(std::max(http->_body_left_length, 1), piece_size) : piece_size;
    const int n = _sock_h->_recv(s, buffer, want, data);
    // A read that would block is not an error: the connection stays and the next event resumes.
    if (would_block(n))
        return true;
    if (n <= 0)
        return end_of_stream(s, http);
    int used = 0;
    // A failed header (too long, or a line without its proper ending) ends the connection by
    // returning false; otherwise used marks where the body starts in this buffer.
    if (http->_read_header && !take_header(http, buffer, n, used))
        return false;
    take_body(http, buffer + used, n - used);
    // On completion deliver's result becomes this call's result.
    return body_complete(http) ? deliver(s, http) : true;
}

http_data_t* pub_http_client_handler_t::state_of(SOCKET s, network_data_t* data)
{
    // The same http_data_t serves every read of the connection; both branches log at error level.
    if (data->_http != nullptr) {
        g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::on_recieve_data : get http data:%08X !",
                    low_bits(data->_http));
        return static_cast<http_data_t*>(data->_http);
    }
    auto* http = new http_data_t();
    data->_http = http;
    http->_read_header = true;
    http->_sock = s;
    http->_network = data;
    g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::on_recieve_data : create http data:%08X !", low_bits(http));
    return http;
}

// Feeds header bytes until the block ends; used is how many of them belonged to it.
bool pub_http_client_handler_t::take_header(http_data_t* http, const char* bytes, int count, int& used)
{
    http_header_reader_t& reader = http->_header_reader;
    while (used < count && http->_read_header) {
        // reader.size counts header bytes across calls, so a header split over many reads is
        // limited as a whole by max_header.
        if (++reader.size > max_header) {
            g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::on_recieve_data error : header block longer than %ld bytes !",
                        max_header);
            return false;
        }
        switch (reader.take(bytes[used++], http->_headers)) {
        case http_header_reader_t::byte_t::line_end_missing:
            http_header_reader_t::log_line_end_missing();
            return false;
        case http_header_reader_t::byte_t::complete:
            // finish_header clears _read_header, which ends the loop with used pointing just past
            // the blank line.
            finish_header(http);
            break;
        case http_header_reader_t::byte_t::more:
            break;
        }
    }
    return true;
}

void pub_http_client_handler_t::finish_header(http_data_t* http)
{
    const auto length = http->_headers.find("content-length");
    if (length == http->_headers.end()) {
        g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::on_recieve_data error : not found Content-Length ");
        // Without Content-Length the body is read in length-unknown mode: _is_chunk_data marks it
        // and missing_length_budget caps how many bytes are kept.
        http->_body_totle_length = missing_length_budget;
        http->_is_chunk_data = true;
    } else {
        // atoi gives 0 for text that is not a number and a negative value is raised to 0, so such
        // a response completes at once with an empty body.
        http->_body_totle_length = std::max(std::atoi(length->second.c_str()), 0);
        http->_is_chunk_data = false;
        g_log.write(log_t::L_DEBUG, "pub_http_client_handler_t::on_recieve_data : content len : %d ",
                    http->_body_totle_length);
    }
    http->_body_left_length = http->_body_totle_length;
    http->_read_header = false;
    // A fresh reader is left for any later header on this state.
    http->_header_reader = http_header_reader_t();
    http->create_cache_file("client_response");
}

// Bytes past the announced length are not part of the response and are dropped.
void pub_http_client_handler_t::take_body(http_data_t* http, const char* bytes, int count)
{
    // In length-unknown mode the raw bytes, chunk framing included, are kept up to the budget;
    // with 5 bytes left and 12 arriving only 5 are written.
    const int taken = std::min(count, http->_body_left_length);
    if (taken <= 0)
        return;
    http->write(bytes, taken);
    http->_body_left_length -= taken;
}

bool pub_http_client_handler_t::body_complete(http_data_t* http) const
{
    if (http->_read_header)
        return false;
    // Once nothing is left, whether the announced length is reached or the budget used up, the
    // body is done.
    if (http->_body_left_length <= 0)
        return true;
    // Otherwise only a chunked body can end before the connection does, when chunk_complete
    // reports its last chunk.
    return http->_is_chunk_data && is_chunked(http) && http->chunk_complete();
}

// A body without length or chunking ends with the connection; any other response cut short is lost.
bool pub_http_client_handler_t::end_of_stream(SOCKET s, http_data_t* http)
{
    // A connection closing inside the header delivers nothing.
    if (http->_read_header)
        return false;
    if (http->_is_chunk_data && !is_chunked(http)) {
        deliver(s, http);
        return false;
    }
    g_log.write(log_t::L_INFO, "pub_http_client_handler_t::on_recieve_data error : server close the connect!");
    // Every path returns false, so the connection ends after the server's close.
    return false;
}

// _res_handler records that the response went out, so it is delivered once.
bool pub_http_client_handler_t::deliver(SOCKET s, http_data_t* http)
{
    // A chunked body goes through remove_chunk before the handler sees it.
    if (http->_is_chunk_data && is_chunked(http))
        http->remove_chunk();
    if (_http_res_h == nullptr) {
        g_log.write(log_t::L_ERROR, "pub_http_client_handler_t::on_recieve_data error : not find a http data handler !");
        return false;
    }
    // Set before the call, so a later read returns at once even if the handler keeps the
    // connection.
    http->_res_handler = _http_res_h;
    return _http_res_h->on_recieve_response(s, http);
}

bool pub_http_client_handler_t::on_data_end(SOCKET, network_data_t* data)
{
    auto* http = static_cast<http_data_t*>(data->_http);
    if (http == nullptr)
        return true;
    std::printf("pub_http_client_handler_t::on_data_end : delete http_data\n");
    std::fflush(stdout);
    // The pointer is nulled after the delete, so a second call finds nothing to free.
    delete http;
    data->_http = nullptr;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Response handlers

pub_http_json_response_handler_t::pub_http_json_response_handler_t(pub_http_client_handler_t* http_client_h)
    : pub_i_http_response_handler_t(http_client_h)
{
}

// A partial tree left by a failed parse is not a reply.
bool pub_http_json_response_handler_t::on_recieve_response(SOCKET s, http_data_t* http_data)
{
    if (!_ret_msg.reset(http_data->str_content().c_str()))
        _ret_msg.clear();
    std::string text;
    // json_calls++ numbers the calls from 0; _ret_msg.get fills text and its result is what the
    // log shows.
    g_log.write(log_t::L_DEBUG, "%d : pub_http_json_response_handler_t::on_recieve_response %d : get json msg \n...\n%s\n...\n\n",
                s, json_calls++, _ret_msg.get(text));
    // Each response handler here returns false, which deliver passes back as the read's result.
    return false;
}

void pub_http_json_response_handler_t::clear()
{
    _ret_msg.clear();
}

pub_http_xml_response_handler_t::pub_http_xml_response_handler_t(pub_http_client_handler_t* http_client_h)
    : pub_i_http_response_handler_t(http_client_h)
{
}

bool pub_http_xml_response_handler_t::on_recieve_response(SOCKET s, http_data_t* http_data)
{
    // A failed parse is not cleared here: the message keeps whatever reset left.
    _ret_msg.reset(http_data->str_content().c_str());
    std::string text;
    g_log.write(log_t::L_DEBUG, "%d : pub_http_xml_response_handler_t::on_recieve_response %d : get xml msg ...\n%s...\n\n",
                s, xml_calls++, _ret_msg.get(text));
    return false;
}

// Until the next response the message holds the parse error of an empty text.
void pub_http_xml_response_handler_t::clear()
{
    _ret_msg.reset("");
}

pub_http_str_response_handler_t::pub_http_str_response_handler_t(pub_http_client_handler_t* http_client_h)
    : pub_i_http_response_handler_t(http_client_h), _received(false)
{
}

bool pub_http_str_response_handler_t::on_recieve_response(SOCKET s, http_data_t* http_data)
{
    _ret_msg = http_data->str_content();
    // _received tells a caller that a reply arrived even when its text is empty; clear resets
    // both.
    _received = true;
    g_log.write(log_t::L_DEBUG, "%d : pub_http_str_response_handler_t::on_recieve_response %d : get str msg ...\n%s...\n\n",
                s, str_calls++, _ret_msg.c_str());
    return false;
}

void pub_http_str_response_handler_t::clear()
{
    _ret_msg.clear();
    _received = false;
}

pub_http_bin_response_handler_t::pub_http_bin_response_handler_t(pub_http_client_handler_t* http_client_h)
    : pub_i_http_response_handler_t(http_client_h), _ret_msg_len(0)
{
}

bool pub_http_bin_response_handler_t::on_recieve_response(SOCKET s, http_data_t* http_data)
{
    int length = static_cast<int>(http_data->_content.size());
    // The buffer is one byte longer than the body and make_unique value-initialises it, so the
    // byte after the copied content is zero and an empty body still gets a buffer.
    _ret_msg = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
    http_data->bin_content(reinterpret_cast<unsigned char*>(_ret_msg.get()), length, 0);
    _ret_msg_len = length;
    g_log.write(log_t::L_DEBUG, "%d : pub_http_bin_response_handler_t::on_recieve_response %d : get bin msg %d", s,
                bin_calls++, _ret_msg_len);
    return false;
}

void pub_http_bin_response_handler_t::clear()
{
    _ret_msg.reset();
    _ret_msg_len = 0;
}
