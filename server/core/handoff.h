#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "tickclock.h"

// Everything a running server hands a newer process beside the sockets themselves, so that the
// newcomer goes on exactly where it stopped: the state file's players and rooms, and what a cold
// start may forget but a live one must not (sources, evicted ids, counters, the limiter, the
// tick's schedule and every connection's conversation). Little-endian throughout:
//
//   "MAZEMOVE"  u32 version  u64 payload length  payload  u32 CRC-32 of everything before it
//
//   payload:  u64 length, a state file's bytes (rooms, campaign, players in the idle order)
//             u64 players, each: u32 pid, u8 source family, u64 source bits, i64 last active
//             u64 remembered evicted ids, each a u32, oldest first
//             i64 previous tick, i64 next tick due
//             u64 next connection key
//             counters: u64 joins, frames, bytes, slow drops, evictions, log lines dropped;
//                       u32 refusal reasons, each u32 length, label, u64 count;
//                       two histograms (tick duration, tick lateness), each u32 buckets,
//                       each bucket's u64 count, f64 sum, u64 count
//             limiter:  u64 serials; u64 records, least recently touched first, each u8 family,
//                       u8 prefix length, u64 bits, u64 serial, u32 waiting, i64 full at,
//                       3 i64 quiet until, 3 u64 swallowed, u8 idle, i64 idle at;
//                       u32 player numbers short of full, each u16 number, i64 full at; u64
//                       waiting connections in accept
//                       order, each u64 key, u8 family, u64 bits, u64 serial, i64 since
//             u64 connections, each: u64 key, u32 flags, u32 pid, u8 family, u16 port, 16 address
//                       bytes, u32 held pid, i64 held since, u8 answered, u8 adapter flags
//                       (1 closing, 2 held), u32 length + unread input, u32 length + unsent output
//             u32 length + the resume keys' secret (0 or KeySecretBytes), u64 players resumed,
//                       u64 held upgrades refused: all three absent from an older sender
//
// Times are nanoseconds of the monotonic clock, which every process on the host shares. The
// descriptors travel beside this, one per connection in this order.

constexpr uint32_t HandoffVersion = 1;
constexpr std::string_view HandoffMagic = "MAZEMOVE";

// A connection as it moves: the core's state of its conversation and the adapter's bytes.
struct Moved {
    uint64_t key = 0;
    ConnState cs; // its pointers are left out; the receiver links them again
    bool closing = false;
    bool held = false;
    std::string in;  // received and not yet used by the core
    std::string out; // queued and not yet taken by the socket
};

// What travels beside the core's state.
struct Handoff {
    Tickclock clock;
    uint64_t nextkey = 1;
    std::vector<Moved> conns;
};

std::string encodehandoff(const ServerState &sest, const Handoff &h);

// Reads a handoff into sest, which must be fresh, and h. Returns "" with every player, room and
// connection state linked as the sender had them, or why the bytes were refused; sest is then
// half filled and fit only to be given up.
std::string decodehandoff(std::string_view in, ServerState &sest, Handoff &h);
