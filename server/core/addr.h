#pragma once
#include <array>
#include <cstdint>

// A peer's address as the core sees it: the adapter copies it out of the socket address, so the
// core needs no system header. An IPv4 peer keeps its 4 bytes at the front of `ip`.
struct Addr {
    uint8_t family = 0; // 4 or 6; 0: unknown (a test's pair, or nothing said yet)
    uint16_t port = 0;  // host byte order
    std::array<uint8_t, 16> ip{};
};

// Whom per-address limits count against: an IPv4 address, or an IPv6 /64, the block one site or
// one subscriber is usually given, so stepping through its own addresses buys an attacker nothing.
struct Source {
    uint8_t family = 0;
    uint64_t bits = 0; // the IPv4 address, or the /64 prefix
    friend bool operator==(const Source &, const Source &) = default;
    friend auto operator<=>(const Source &, const Source &) = default;
};

inline Source sourceof(const Addr &a) {
    Source s{a.family, 0};
    size_t n = a.family == 6 ? 8 : 4;
    for (size_t i = 0; i < n; ++i)
        s.bits = s.bits << 8 | a.ip[i];
    return s;
}
