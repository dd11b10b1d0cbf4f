#pragma once
#include <ostream>
#include <string>

#include "state.h"

// Applies one command letter to a player's velocity; any other byte changes nothing.
void applycmd(Player &player, uint8_t c);

// Moves the player by vel * dt seconds and logs the step. The arithmetic (single-precision
// operands, double-precision product and sum, rounded to single, truncated) is what clients'
// own prediction reproduces, so it must not be "improved".
void moveplayer(Player &player, double dt, std::ostream &log);

// The per-tick message: the 7x7 window around the player, then its numbers.
std::string roomdata(const Room &room, const Player &player);

// One tick for one bound player: place it on its first tick, otherwise move it; returns the
// message to send.
std::string tickplayer(Player &player, const Room &room, double dt, Rng &rng, std::ostream &log);
