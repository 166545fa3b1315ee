#ifndef SOCKET_ACTIVATION_H
#define SOCKET_ACTIVATION_H

#include <string>

#include "public_t.h"

// The listening socket a service manager handed over (systemd socket activation: LISTEN_PID names
// this process, LISTEN_FDS counts the sockets passed from descriptor 3 on).
struct inherited_socket_t {
    SOCKET sock = -1;   // -1 when none is to be served
    std::string error;  // why a handed-over socket cannot be served; empty otherwise
};

// Takes the one IPv4 TCP listening socket handed over, if any, and removes the LISTEN_*
// variables from the environment so that nothing started later mistakes them for its own.
inherited_socket_t inherited_listen_socket();

#endif
