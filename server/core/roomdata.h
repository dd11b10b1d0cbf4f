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

// The per-tick message: the 7x7 window around the player, then its numbers. The first form
// rewrites `msg` in place, so the tick reuses one buffer for every player.
void roomdata(std::string &msg, const Room &room, const Player &player);
std::string roomdata(const Room &room, const Player &player);

// One tick for one bound player: place it on its first tick, otherwise move it; leaves the
// message to send in `msg`.
void tickplayer(std::string &msg, Player &player, const Room &room, double dt, Rng &rng, std::ostream &log);
