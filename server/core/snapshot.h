#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "state.h"

// The state file: what a cold start needs to know every player again. Little-endian throughout:
//
//   "MAZESTAT"  u32 version  u64 payload length  payload  u32 CRC-32 of everything before it
//
//   payload:  u32 rooms, each: u32 rid, u32 width, width * width cell bytes
//             u32 campaign rooms, each a u32 rid
//             u64 players, each: u32 pid, u32 prid, i32 x, i32 y, i32 vx, i32 vy, u8 looped
//
// Connections are not in it: after a load every player is without a session. Players come in
// the order a full store gives them up: the idle list first, oldest first, then the players
// that had a session, in the order their connections came, as if those sessions had just ended.

// The version this build writes, and the only one it reads: a file from another layout is
// refused by name rather than misread.
constexpr uint32_t StateVersion = 1;
constexpr std::string_view StateMagic = "MAZESTAT";
// Bytes of one player in the payload.
constexpr size_t StatePlayerBytes = 25;
// Magic, version and payload length: what a reader needs to know how long the whole file must be.
constexpr size_t StateHeadBytes = 20;

// CRC-32 (the zlib and PNG one), continued from `crc` (0 to start).
uint32_t crc32of(std::string_view bytes, uint32_t crc = 0);

// The state file's bytes for sest.
std::string encodestate(const ServerState &sest);

// Judges a state file of `size` bytes by its head: its first StateHeadBytes bytes, or all of
// them if it is shorter. Returns "" when the head is this build's and announces exactly `size`
// bytes (at most MaxStateBytes), or the reason the file is refused, as decodestate gives it for the
// whole file: a reader may refuse a file, or size its buffer, without reading past the head.
std::string judgehead(std::string_view head, uint64_t size);

// Reads a state file's bytes into sest, which must hold no rooms and no players yet. Returns ""
// with sest's rooms, campaign, players and idle list filled in, or the reason the bytes were
// refused (damaged, cut short, another program's or another version's file), with sest untouched.
std::string decodestate(std::string_view in, ServerState &sest);

// Gives up players, oldest idle first, until the store is within sest.maxplayers, as joins at the
// bound would; counted as evictions, not logged one by one. Returns how many went.
uint64_t trimplayers(ServerState &sest);
