#pragma once
#include <sstream>
#include <string>
#include <string_view>

#include "maze.h"
#include "session.h"

// The core tests' world, shared with the fuzz targets: one room of the real width, one joined
// player (low half 258), one fresh connection. Seeded, so the player's id is the same on every
// run and fuzz seeds can name it.
struct World {
    ServerState sest;
    Rng rng{std::mt19937(11)};
    std::ostringstream log;
    ConnState *cs;
    uint32_t pid;
    World() {
        sest.campaign.push_back(mkroom(sest, 10, rng, log));
        pid = mkplayer(sest, 258, rng);
        cs = &sest.connst[1];
        log.str("");
    }
    Player &player() { return sest.players.at(pid); }
    Outcome request(std::string_view in) { return onrequest(sest, *cs, in, rng, log); }
    static std::string upgrade(uint32_t pid, std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
        return "GET /?pid=" + std::to_string(pid) +
               " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
               std::string(key) + "\r\n\r\n";
    }
};
