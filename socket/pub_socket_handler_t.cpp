#include "pub_socket_handler_t.h"

#include "pub_log_t.h"
#include "pub_socket_stream_t.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

pub_socket_handler_t::pub_socket_handler_t(pub_i_data_handler_t* data_handler)
    : _stream(nullptr),
      _data_handler(data_handler),
      _buffer(new char[delay_buffer_size]),
      _offset(0)
{
}

// A stream that outlives its handler must not call it any more.
pub_socket_handler_t::~pub_socket_handler_t()
{
    if (_stream != nullptr && _stream->_handler == this)
        _stream->_handler = nullptr;
}

bool pub_socket_handler_t::on_listen(SOCKET s, network_data_t*)
{
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_socket_handler_t::on_listen ", _name.c_str(), s);
    return true;
}

bool pub_socket_handler_t::on_connect(SOCKET s, bool, const socket_addr_t& addr, network_data_t*)
{
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_socket_handler_t::on_connect : connect with:%s:%d ", _name.c_str(), s,
                addr.str_ip().c_str(), addr.port());
    return true;
}

bool pub_socket_handler_t::on_disconnect(SOCKET s, network_data_t* data)
{
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_socket_handler_t::on_disconnect ", _name.c_str(), s);
    if (_data_handler == nullptr)
        return true;
    return _data_handler->on_data_end(s, data);
}

bool pub_socket_handler_t::on_exception(SOCKET s, network_data_t*)
{
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_socket_handler_t::on_exception ", _name.c_str(), s);
    return true;
}

// Without a data handler the bytes are only counted; a closed or failed connection is ended,
// otherwise the loop would find it readable again on every pass.
bool pub_socket_handler_t::on_recieve_data(SOCKET s, network_data_t* data)
{
    if (_data_handler != nullptr)
        return _data_handler->on_data(s, data);
    char buffer[4096];
    int count = _recv(s, buffer, sizeof(buffer), data);
    g_log.write(log_t::L_DEBUG, "%s:%d::pub_socket_handler_t::on_recieve_data : read data len : %d ", _name.c_str(), s,
                count);
    return count > 0;
}

int pub_socket_handler_t::_read(SOCKET s, char* buffer, int len, network_data_t* data)
{
    if (len == 0)
        return 0;
    int done = 0;
    while (done < len) {
        int count = _recv(s, buffer + done, len - done, data);
        if (count < 0) {
            g_log.write(log_t::L_ERROR, "%s:%d::pub_socket_handler_t::_read error : _recv return SOCKET_ERROR : %s !",
                        _name.c_str(), s, last_error_text().c_str());
            return -1;
        }
        if (count == 0) {
            // The peer closed: an ordinary end of a connection.
            g_log.write(log_t::L_DEBUG, "%s:%d::pub_socket_handler_t::_read error : _recv return 0 !", _name.c_str(), s);
            return 0;
        }
        done += count;
    }
    return len;
}

int pub_socket_handler_t::write_whole(SOCKET s, const char* buffer, int len) const
{
    int done = 0;
    do {
        const int count = _send(s, buffer + done, len - done);
        if (count <= 0)
            return count < 0 ? -1 : 0;
        done += count;
    } while (done < len);
    return len;
}

int pub_socket_handler_t::_write(SOCKET s, const char* buffer, int len) const
{
    const int result = write_whole(s, buffer, len);
    if (result < 0)
        g_log.write(log_t::L_ERROR, "%s:%d::pub_socket_handler_t::_write error : _send return SOCKET_ERROR : %s !",
                    _name.c_str(), s, last_error_text().c_str());
    else if (result == 0)
        g_log.write(log_t::L_ERROR, "%s:%d::pub_socket_handler_t::_write error : _send return 0 !", _name.c_str(), s);
    return result;
}

int pub_socket_handler_t::_recv(SOCKET s, char* buffer, int len, network_data_t*)
{
    return static_cast<int>(::recv(s, buffer, static_cast<size_t>(len), 0));
}

int pub_socket_handler_t::_send(SOCKET s, const char* buffer, int len) const
{
    return static_cast<int>(::send(s, buffer, static_cast<size_t>(len), 0));
}

int pub_socket_handler_t::_pending(SOCKET, network_data_t*)
{
    return 0;
}

bool pub_socket_handler_t::on_tick(SOCKET s, network_data_t* data)
{
    if (_data_handler == nullptr)
        return true;
    return _data_handler->on_tick(s, data);
}

// Plain connections write in place and never ask to be told of room.
bool pub_socket_handler_t::on_writable(SOCKET, network_data_t*)
{
    return true;
}

bool pub_socket_handler_t::close_after_writes(SOCKET s)
{
    return _stream != nullptr && _stream->stop_socket(s);
}

int pub_socket_handler_t::_write_delay(SOCKET s, const char* buffer, int len)
{
    if (len < 0 || len > delay_buffer_size - _offset) {
        g_log.write(log_t::L_ERROR, "%s:%d::pub_socket_handler_t::_write_delay error :write overflow !", _name.c_str(), s);
        return -1;
    }
    std::memcpy(_buffer.get() + _offset, buffer, static_cast<size_t>(len));
    _offset += len;
    return len;
}

int pub_socket_handler_t::_flush(SOCKET s)
{
    int result = _write(s, _buffer.get(), _offset);
    _offset = 0;
    return result;
}

bool pub_socket_handler_t::hold_requests(SOCKET s, bool held)
{
    return _stream != nullptr && _stream->set_interest(s, !held, false);
}
