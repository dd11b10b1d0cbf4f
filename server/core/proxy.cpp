#include "proxy.h"

#include <algorithm>
#include <cstdint>

#include "consts.h"

// Chosen so that no HTTP request or TLS greeting can start with it.
constexpr std::string_view Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// Signature, version and command, family and protocol, then the length of what follows.
constexpr size_t FixedLen = 16;
// The address blocks of TCP over IPv4 (two addresses, two ports) and over IPv6.
constexpr size_t Inet4Len = 12, Inet6Len = 36;

static uint8_t byte(std::string_view in, size_t i) {
    return static_cast<uint8_t>(in[i]);
}

// Each TLV is a type byte and a 16-bit length; together they must fill the rest exactly.
static bool tlvsfit(std::string_view tlvs) {
    size_t i = 0;
    while (i < tlvs.size()) {
        if (tlvs.size() - i < 3)
            return false;
        size_t len = byte(tlvs, i + 1) << 8 | byte(tlvs, i + 2);
        if (tlvs.size() - i - 3 < len)
            return false;
        i += 3 + len;
    }
    return true;
}

Pxread readproxy(std::string_view in) {
    size_t sig = std::min(in.size(), Signature.size());
    if (in.substr(0, sig) != Signature.substr(0, sig))
        return {Px::BAD, 0, {}};
    if (in.size() > Signature.size() && byte(in, 12) >> 4 != 2)
        return {Px::BAD, 0, {}}; // version 1 is text and another parser; later versions are unknown
    if (in.size() > Signature.size() && (byte(in, 12) & 0x0F) > 1)
        return {Px::BAD, 0, {}};
    if (in.size() < FixedLen)
        return {Px::MORE, 0, {}};
    size_t len = byte(in, 14) << 8 | byte(in, 15);
    if (FixedLen + len > MaxProxyHeader)
        return {Px::BAD, 0, {}};
    if (in.size() < FixedLen + len)
        return {Px::MORE, 0, {}};
    Pxread r{Px::LOCAL, FixedLen + len, {}};
    std::string_view body = in.substr(FixedLen, len);
    // LOCAL carries no address worth reading, whatever its family byte says.
    if ((byte(in, 12) & 0x0F) == 0)
        return r;
    uint8_t fam = byte(in, 13);
    size_t alen = fam == 0x11 ? Inet4Len : fam == 0x21 ? Inet6Len : 0;
    // UDP, UNIX sockets and UNSPEC are never what a TCP listener of ours relays.
    if (alen == 0 || len < alen || !tlvsfit(body.substr(alen)))
        return {Px::BAD, 0, {}};
    size_t iplen = fam == 0x11 ? 4 : 16;
    r.px = Px::PROXY;
    r.addr.family = fam == 0x11 ? 4 : 6;
    std::copy_n(body.begin(), iplen, r.addr.ip.begin());
    r.addr.port = static_cast<uint16_t>(byte(body, 2 * iplen) << 8 | byte(body, 2 * iplen + 1));
    return r;
}

bool isproxy(const std::vector<Addr> &proxies, const Addr &peer) {
    size_t n = peer.family == 4 ? 4 : 16;
    for (const Addr &p : proxies)
        if (p.family == peer.family && std::equal(p.ip.begin(), p.ip.begin() + n, peer.ip.begin()))
            return true;
    return false;
}
