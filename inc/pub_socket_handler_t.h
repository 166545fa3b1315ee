#ifndef PUB_SOCKET_HANDLER_T_H
#define PUB_SOCKET_HANDLER_T_H

#include "public_t.h"
#include "pub_socket_stream_t.h"

#include <cerrno>
#include <memory>
#include <string>

class pub_i_data_handler_t;

// Whether a transfer result means "nothing can move yet" on a non-blocking connection (-1 with
// errno EAGAIN) rather than an error or the end of the stream: the caller keeps the connection
// and waits for its next readiness event.
inline bool would_block(int result)
{
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Connection hooks and byte transport of a stream's connections. The plain handler moves bytes
// with the socket calls; derived handlers (TLS) override the transport and keep the slot order.
class pub_socket_handler_t {
public:
    static constexpr int delay_buffer_size = 40960;

    explicit pub_socket_handler_t(pub_i_data_handler_t* data_handler = nullptr);
    virtual ~pub_socket_handler_t();
    pub_socket_handler_t(const pub_socket_handler_t&) = delete;
    pub_socket_handler_t& operator=(const pub_socket_handler_t&) = delete;

    virtual bool on_listen(SOCKET s, network_data_t* data);
    virtual bool on_connect(SOCKET s, bool is_accept, const socket_addr_t& addr, network_data_t* data);
    virtual bool on_disconnect(SOCKET s, network_data_t* data);
    virtual bool on_exception(SOCKET s, network_data_t* data);
    virtual bool on_recieve_data(SOCKET s, network_data_t* data);
    // Exactly len bytes: len, 0 when the peer closed (bytes already read are lost), -1 on error.
    virtual int _read(SOCKET s, char* buffer, int len, network_data_t* data);
    virtual int _write(SOCKET s, const char* buffer, int len) const;
    // One system call (or one TLS read/write): the count, 0 for a closed peer, -1 on error; on a
    // non-blocking connection -1 with errno EAGAIN when nothing has arrived yet (would_block).
    virtual int _recv(SOCKET s, char* buffer, int len, network_data_t* data);
    virtual int _send(SOCKET s, const char* buffer, int len) const;
    // Received bytes already held by the handler that a _recv returns without a system call.
    virtual int _pending(SOCKET s, network_data_t* data);
    // Called by the stream about once per second per connection; false ends the connection.
    virtual bool on_tick(SOCKET s, network_data_t* data);
    // The socket has room again after the handler asked the stream to watch for it
    // (pub_socket_stream_t::set_interest); false ends the connection.
    virtual bool on_writable(SOCKET s, network_data_t* data);

    // Ends a connection once what was written to it has left: at once here (the socket's own
    // buffer still goes out); a handler that holds unsent bytes itself waits for them. The caller
    // holds the stream's _data_locker, as for _send.
    virtual bool close_after_writes(SOCKET s);
    // The layer above has too many of the connection's requests waiting (held) or no longer
    // (released): while held, the stream reads nothing more from it. The caller holds the stream's
    // _data_locker. False when the connection is not watched.
    virtual bool hold_requests(SOCKET s, bool held);

    int _write_delay(SOCKET s, const char* buffer, int len);
    int _flush(SOCKET s);

protected:
    // The whole buffer through _send, call after call: len, 0 when a _send wrote nothing, -1 on
    // error (errno as _send left it). Each handler's _write logs the failure in its own words.
    int write_whole(SOCKET s, const char* buffer, int len) const;

public:
    std::string _name;
    pub_socket_stream_t* _stream;
    pub_i_data_handler_t* _data_handler;
    std::unique_ptr<char[]> _buffer;
    int _offset;
};

// What a protocol implements to be fed by a socket handler; it reads and writes only through _sock_h.
class pub_i_data_handler_t {
public:
    explicit pub_i_data_handler_t(pub_socket_handler_t* sock_h = nullptr) : _sock_h(sock_h) {}
    virtual ~pub_i_data_handler_t() = default;

    // s is readable (bytes or end of stream); false makes the stream end the connection.
    virtual bool on_data(SOCKET s, network_data_t* data) = 0;
    // Exactly once when the connection ends: release what was hung on data.
    virtual bool on_data_end(SOCKET s, network_data_t* data) = 0;
    // About once per second per connection; false ends the connection (time limits).
    virtual bool on_tick(SOCKET, network_data_t*) { return true; }

    pub_socket_handler_t* _sock_h;
};

#endif
