#include "pub_manager_t.h"

#include "pub_log_t.h"
#include "pub_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

namespace {

// One connection of a client stream: opens it (timeout / 1000 quiet seconds end the loop), starts
// the loop, sends with send(s) and waits until the loop has ended. A request that did not go out
// ends its connection, so there is nothing to wait for. True when it went out.
template <typename Send>
bool exchange_once(pub_socket_stream_t& stream, const std::string& host, int port, int timeout, Send send)
{
    socket_addr_t addr(host.c_str(), 0);
    addr.set_port(port);
    const SOCKET s = stream.connect(addr, timeout);
    if (s == -1)
        return false;
    if (!stream.start(0)) {
        stream.stop_all();
        return false;
    }
    const bool sent = send(s);
    if (!sent)
        stream.stop_socket(s);
    stream.wait(0xFFFFFF);
    return sent;
}

}  // namespace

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
    return exchange_once(_client, host, port, timeout, [&](SOCKET s) {
        return _http_h.send_request(s, path, host, port, head_ext, data, data_len);
    });
}

template <typename Handler>
bool http_client_t::request_with(Handler& handler, const std::string& host, int port, const std::string& path,
                                 const char* data, int data_len, const std::string& head_ext, int timeout)
{
    handler.clear();
    _http_h._http_res_h = &handler;
    return request_and_wait(host, port, path, data, data_len, head_ext, timeout) && _http_h._http_res_h == &handler;
}

// A reply that does not parse is no reply.
template <typename Handler, typename Message>
bool http_client_t::request_document(Handler& handler, const std::string& host, int port, const std::string& path,
                                     const Message& msg, Message& ret_msg, const std::string& head_ext, int timeout)
{
    std::string body;
    msg.get(body);
    if (!request_with(handler, host, port, path, body.data(), static_cast<int>(body.size()), head_ext, timeout) ||
        !handler._ret_msg.valid())
        return false;
    handler._ret_msg.copy_to(ret_msg);
    return true;
}

bool http_client_t::request(std::string host, int port, std::string path, const pub_xmlmsg_t& msg,
                            pub_xmlmsg_t& ret_msg, std::string head_ext, int timeout)
{
    return request_document(_xml_h, host, port, path, msg, ret_msg, head_ext, timeout);
}

bool http_client_t::request(std::string host, int port, std::string path, const pub_jsonmsg_t& msg,
                            pub_jsonmsg_t& ret_msg, std::string head_ext, int timeout)
{
    return request_document(_json_h, host, port, path, msg, ret_msg, head_ext, timeout);
}

bool http_client_t::request(std::string host, int port, std::string path, std::string data, std::string& ret_msg,
                            std::string head_ext, int timeout)
{
    g_log.write(log_t::L_DEBUG, "http_client_t::request path:%s:%d/%s", host.c_str(), port, path.c_str());
    if (!request_with(_str_h, host, port, path, data.data(), static_cast<int>(data.size()), head_ext, timeout) ||
        !_str_h._received)
        return false;
    ret_msg = _str_h._ret_msg;
    return true;
}

// The reply must leave room for one byte more in ret_msg.
bool http_client_t::request(std::string host, int port, std::string path, const char* data, int data_len,
                            char* ret_msg, int& ret_msg_len, std::string head_ext, int timeout)
{
    g_log.write(log_t::L_DEBUG, "http_client_t::request path:%s:%d/%s", host.c_str(), port, path.c_str());
    if (!request_with(_bin_h, host, port, path, data, data_len, head_ext, timeout) || _bin_h._ret_msg_len <= 0 ||
        _bin_h._ret_msg_len >= ret_msg_len)
        return false;
    ret_msg_len = _bin_h._ret_msg_len;
    std::memcpy(ret_msg, _bin_h._ret_msg.get(), static_cast<size_t>(ret_msg_len));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Frames

namespace {

constexpr std::uint32_t marker_size = 2;
constexpr std::uint32_t length_size = 4;
constexpr int read_size = 16384;

std::uint32_t length_at(const char* bytes)
{
    std::uint32_t n = 0;
    std::memcpy(&n, bytes, length_size);
    return ntohl(n);
}

buffer_frame_reader_t* frame_reader_of(network_data_t* data, std::uint32_t max_length)
{
    if (data->_http == nullptr)
        data->_http = new buffer_frame_reader_t(max_length);
    return static_cast<buffer_frame_reader_t*>(data->_http);
}

void release_frame_reader(network_data_t* data)
{
    delete static_cast<buffer_frame_reader_t*>(data->_http);
    data->_http = nullptr;
}

// One read of what has arrived into the connection's frame reader; false when the peer closed
// or the read failed.
bool read_into(pub_socket_handler_t& sock_h, SOCKET s, network_data_t* data, buffer_frame_reader_t* reader)
{
    char buffer[read_size];
    const int n = sock_h._recv(s, buffer, sizeof(buffer), data);
    if (would_block(n))
        return true;
    if (n <= 0)
        return false;
    reader->append(buffer, n);
    return true;
}

}  // namespace

std::string make_buffer_frame(const char* payload, int len)
{
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(len) + marker_size);
    std::string frame(reinterpret_cast<const char*>(&n), length_size);
    frame += '\x0a';
    frame += '\0';
    frame.append(payload, static_cast<size_t>(len));
    return frame;
}

buffer_frame_reader_t::buffer_frame_reader_t(std::uint32_t max_length) : _max_length(max_length)
{
}

void buffer_frame_reader_t::append(const char* bytes, int count)
{
    _pending.insert(_pending.end(), bytes, bytes + count);
}

buffer_frame_reader_t::result_t buffer_frame_reader_t::next(std::unique_ptr<char[]>& block, std::uint32_t& length)
{
    if (_pending.size() < length_size)
        return result_t::more;
    length = length_at(_pending.data());
    if (length < marker_size || length > _max_length)
        return result_t::bad_length;
    if (_pending.size() - length_size < length)
        return result_t::more;
    block = std::make_unique<char[]>(length + length_size);
    std::memcpy(block.get(), _pending.data() + length_size, length);
    _pending.erase(_pending.begin(), _pending.begin() + length_size + length);
    return result_t::frame;
}

// ---------------------------------------------------------------------------------------------
// buffer_task_t

buffer_task_t::buffer_task_t(pub_socket_handler_t* sock_h, SOCKET sock, char* buffer, int len)
    : _sock_h(sock_h), _sock(sock), _buffer(buffer), _len(len)
{
}

buffer_task_t::~buffer_task_t()
{
    if (_sock != -1)
        ::close(_sock);
}

bool buffer_task_t::reply(const char* payload, int len) const
{
    const std::string frame = make_buffer_frame(payload, len);
    return _sock_h->_write(_sock, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

// ---------------------------------------------------------------------------------------------
// buffer_server_t

buffer_server_t::buffer_server_t(const settings_t& settings)
    : pub_i_data_handler_t(&_sock_h),
      _thread_pool(10, 10),
      _server(settings),
      _sock_h(this),
      _task(nullptr),
      _max_frame(static_cast<std::uint32_t>(settings.number(setting_id::buffer_max_frame))),
      _dispatch(this)
{
    _server.init(&_sock_h);
}

// Workers may still be writing through _sock_h: they finish before the members go.
buffer_server_t::~buffer_server_t()
{
    stop_listen();
}

void buffer_server_t::set_task(task_t* task)
{
    _task = task;
}

bool buffer_server_t::start_listen(const char* listen_on_ip, int listen_on_port)
{
    _thread_pool.start();
    socket_addr_t addr(listen_on_ip, 0);
    addr.set_port(listen_on_port);
    if (_server._listen_sock != -1) {
        _server.stop();
        _server.wait();
    }
    if (_server.listen_on(addr) == -1)
        return false;
    return _server.start();
}

bool buffer_server_t::stop_listen()
{
    _server.stop();
    _server.wait();
    _thread_pool.stop();
    return true;
}

bool buffer_server_t::wait(int)
{
    return _server.wait();
}

// Reads what has arrived and hands every whole frame to the pool, in order.
bool buffer_server_t::on_data(SOCKET s, network_data_t* data)
{
    buffer_frame_reader_t* reader = frame_reader_of(data, _max_frame);
    if (!read_into(_sock_h, s, data, reader))
        return false;
    std::unique_ptr<char[]> block;
    std::uint32_t length = 0;
    for (;;) {
        switch (reader->next(block, length)) {
        case buffer_frame_reader_t::result_t::more:
            return true;
        case buffer_frame_reader_t::result_t::bad_length:
            g_log.write(log_t::L_ERROR, "%d::buffer_server_t::on_data error : frame length %u out of range , close it !", s,
                        length);
            return false;
        case buffer_frame_reader_t::result_t::frame:
            if (!dispatch(s, std::move(block), length))
                return false;
            break;
        }
    }
}

bool buffer_server_t::dispatch(SOCKET s, std::unique_ptr<char[]> block, std::uint32_t length)
{
    if (_task == nullptr) {
        g_log.write(log_t::L_ERROR, "%d::buffer_server_t::on_data error : no task set !", s);
        return false;
    }
    const SOCKET own = ::dup(s);
    if (own == -1)
        return false;
    auto record = std::make_unique<buffer_task_t>(&_sock_h, own, block.get() + marker_size,
                                                  static_cast<int>(length - marker_size));
    record->_block = std::move(block);
    if (!_thread_pool.do_work(&_dispatch, record.get()))
        return false;
    record.release();  // the worker's now
    return true;
}

bool buffer_server_t::dispatch_t::run(void* param)
{
    std::unique_ptr<buffer_task_t> record(static_cast<buffer_task_t*>(param));
    return _owner->_task->run(record.get());
}

bool buffer_server_t::on_data_end(SOCKET, network_data_t* data)
{
    release_frame_reader(data);
    return true;
}

// ---------------------------------------------------------------------------------------------
// buffer_client_t

buffer_client_t::buffer_client_t() : pub_i_data_handler_t(&_sock_h), _sock_h(this), _response_buffer_len(0)
{
    _client.init(&_sock_h);
}

bool buffer_client_t::request(std::string host, int port, const char* buffer, int buffer_len, int timeout)
{
    g_log.write(log_t::L_DEBUG, "buffer_client_t::request path:%s:%d", host.c_str(), port);
    _response_buffer_len = 0;
    return exchange_once(_client, host, port, timeout,
                         [&](SOCKET s) { return _sock_h._write(s, buffer, buffer_len) == buffer_len; });
}

bool buffer_client_t::on_data(SOCKET s, network_data_t* data)
{
    buffer_frame_reader_t* reader = frame_reader_of(data, max_reply);
    if (!read_into(_sock_h, s, data, reader))
        return false;
    std::unique_ptr<char[]> block;
    std::uint32_t length = 0;
    switch (reader->next(block, length)) {
    case buffer_frame_reader_t::result_t::more:
        return true;
    case buffer_frame_reader_t::result_t::bad_length:
        g_log.write(log_t::L_ERROR, "%d::buffer_client_t::on_data error : reply length %u out of range !", s, length);
        return false;
    case buffer_frame_reader_t::result_t::frame:
        break;
    }
    if (block[0] != '\x0a' || block[1] != '\0') {
        g_log.write(log_t::L_ERROR, "%d::buffer_client_t::on_data error : reply without its marker !", s);
        return false;
    }
    _response_buffer = std::make_unique<char[]>(length + length_size);
    std::memcpy(_response_buffer.get(), block.get() + marker_size, length - marker_size);
    _response_buffer_len = static_cast<int>(length - marker_size);
    return false;
}

bool buffer_client_t::on_data_end(SOCKET, network_data_t* data)
{
    release_frame_reader(data);
    return true;
}
