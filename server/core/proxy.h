#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "addr.h"

// The PROXY protocol's binary header (version 2), which a load balancer puts in front of a
// connection's own bytes to say whom it relays. Only a configured proxy may send it: from anyone
// else it would let a client choose the address every per-address rule counts against.

namespace Px {
constexpr int MORE = 0;  // a prefix of a header: nothing used, wait for more bytes
constexpr int PROXY = 1; // a relayed TCP connection: `addr` is the player's address
constexpr int LOCAL = 2; // the proxy's own connection (a health check): the peer's address stands
constexpr int BAD = 3;   // not a header we take: refuse the connection
} // namespace Px

struct Pxread {
    int px = Px::MORE;
    size_t used = 0; // the whole header, TLVs included (PROXY and LOCAL only)
    Addr addr;       // PROXY only: the source address and port the proxy relays
};

// Reads a header at the start of `in`. Decides BAD at the first byte that cannot belong to one, so
// a plain request from a proxy is refused without waiting. Takes TCP over IPv4 and IPv6 only;
// TLVs are walked to check their lengths and otherwise skipped.
Pxread readproxy(std::string_view in);

// Whether the peer is one of the configured proxies (the port aside).
bool isproxy(const std::vector<Addr> &proxies, const Addr &peer);
