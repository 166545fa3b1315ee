#ifndef SCRIPTED_SOCKET_HANDLER_H
#define SCRIPTED_SOCKET_HANDLER_H

// A socket handler whose peer is a script, for driving data handlers without a network.
// Incoming bytes arrive as records, the way TLS hands them out: a readiness event makes the first
// read take the next record, and what that read leaves stays pending in the handler until it is
// read. A read when nothing has arrived is recorded and reports "nothing yet" (-1 with errno
// EAGAIN) as a non-blocking TLS session does; arrive("") is a readiness event that brings no
// whole record. Everything written is kept.

#include "pub_socket_handler_t.h"
#include "pub_socket_stream_t.h"

#include <deque>
#include <string>
#include <vector>

class scripted_socket_handler_t : public pub_socket_handler_t {
public:
    explicit scripted_socket_handler_t(pub_i_data_handler_t* data_handler = nullptr);

    // The peer sends one record; the next readiness event may read it.
    void arrive(const std::string& record);
    // The peer closes: reads past the arrived bytes return 0.
    void peer_closes() { _peer_closed = true; }

    int _recv(SOCKET s, char* buffer, int len, network_data_t* data) override;
    int _send(SOCKET s, const char* buffer, int len) const override;
    int _pending(SOCKET s, network_data_t* data) override;

    // Bytes written so far, all writes joined; the writes one by one.
    std::string written() const;
    const std::vector<std::string>& writes() const { return _writes; }
    void forget_writes() { _writes.clear(); }

    bool blocked_read() const { return _blocked_read; }
    int reads() const { return _reads; }
    size_t unread() const;

private:
    std::deque<std::string> _records;
    std::string _current;
    bool _peer_closed = false;
    bool _blocked_read = false;
    int _reads = 0;
    mutable std::vector<std::string> _writes;
};

// One connection as the stream would hold it: a connected socket pair (so shutting the
// connection down can be observed from the peer end) and its context record.
class scripted_connection_t {
public:
    scripted_connection_t();
    ~scripted_connection_t();
    scripted_connection_t(const scripted_connection_t&) = delete;
    scripted_connection_t& operator=(const scripted_connection_t&) = delete;

    SOCKET sock() const { return _fds[0]; }
    network_data_t* data() { return &_data; }
    // True once the server side has been shut down (the peer end sees the end of the stream).
    bool shut_down() const;

private:
    int _fds[2];
    network_data_t _data;
};

// One readiness event per record, as a stream would deliver them to `reader`; false once the
// reader wants the connection ended.
bool deliver_records(scripted_socket_handler_t& transport, pub_i_data_handler_t& reader,
                     scripted_connection_t& conn, const std::vector<std::string>& records);

#endif
