#pragma once
#include <cstdint>

// What the kernel knows of a TCP connection's peer, from TCP_INFO.
struct Tcpstate {
    uint32_t sinceack = 0;  // ms since the peer last acknowledged anything
    bool resending = false; // our bytes are being retransmitted to it right now
    uint32_t retrans = 0;   // segments retransmitted over the connection's life
    uint32_t segsout = 0;   // segments sent over its life, retransmissions included
};

// False, with errno set, when the kernel will not say (not a TCP socket, or too old a kernel).
bool tcpstate(int fd, Tcpstate &ts);
