#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "consts.h"

struct Options {
    uint16_t port = SrvPort; // both listeners, IPv4 and IPv6
    uint64_t maxplayers = MaxPlayers;
    bool help = false;
};

// Reads the command line into `o`. Returns "" on success, else the reason to print above the
// usage; never prints and never exits. Each option is taken at most once, as `--opt N` or
// `--opt=N`; anything else on the line is refused rather than guessed at.
std::string parseoptions(int argc, const char *const *argv, Options &o);

constexpr std::string_view usage =
    "usage: mazeserver [--port N] [--max-players N] [--help]\n"
    "\n"
    "  --port N          TCP port for IPv4 and IPv6, 1 to 65535 (default 50200)\n"
    "  --max-players N   most players the server keeps, at least 1 (default 1000000)\n"
    "  --help            print this text and exit\n";
