#pragma once
#include <cstdint>
#include <ostream>

#include "state.h"

// Bits of a cell byte. A passage is always recorded on both cells it joins.
namespace Cellf {
constexpr uint8_t UP = 1;    // to row y + 1, the direction of the 'u' command
constexpr uint8_t RIGHT = 2; // to column x + 1
constexpr uint8_t DOWN = 4;  // to row y - 1
constexpr uint8_t LEFT = 8;  // to column x - 1
constexpr uint8_t ORIGIN = 16;
} // namespace Cellf

// Carves a perfect maze of width x width cells (1..65535) into a new room of sest.rooms and logs
// its cell bytes as one line. Returns null, logging a line, when the drawn room id is taken.
Room *mkroom(ServerState &sest, uint32_t width, Rng &rng, std::ostream &log);
