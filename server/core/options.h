#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addr.h"
#include "consts.h"

// How the tick's frames reach the sockets: io_uring where the kernel allows it, else a send() each.
namespace Io {
constexpr int AUTO = 0, SEND = 1, URING = 2;
} // namespace Io

struct Options {
    uint16_t port = SrvPort; // both listeners, IPv4 and IPv6
    uint64_t maxplayers = MaxPlayers;
    std::vector<Addr> proxies; // peers whose connections start with a PROXY header (port 0)
    bool quietlog = false;     // leave the per-tick lines out of the log
    bool help = false;
    int io = Io::AUTO;
};

// Reads the command line into `o`. Returns "" on success, else the reason to print above the
// usage; never prints and never exits. Each option is taken at most once, as `--opt N` or
// `--opt=N`; anything else on the line is refused rather than guessed at.
std::string parseoptions(int argc, const char *const *argv, Options &o);

// An IPv4 dotted quad or an IPv6 literal (no brackets, no zone, no prefix length) into `out`,
// port 0. False, `out` untouched, for anything else.
bool parseaddr(std::string_view s, Addr &out);

constexpr std::string_view usage =
    "usage: mazeserver [--port N] [--max-players N] [--io send|uring]\n"
    "                  [--proxy-from ADDR[,ADDR...]] [--quiet-log] [--help]\n"
    "\n"
    "  --port N          TCP port for IPv4 and IPv6, 1 to 65535 (default 50200)\n"
    "  --max-players N   most players the server keeps, at least 1 (default 1000000)\n"
    "  --io send|uring   how the tick sends: a send() each, or batched through io_uring\n"
    "                    (default: io_uring when the kernel allows it)\n"
    "  --proxy-from ADDR[,ADDR...]\n"
    "                    connections from these IPv4 or IPv6 addresses start with a PROXY\n"
    "                    header (version 2), whose client address the server then uses\n"
    "  --quiet-log       log events only: no line per player per tick\n"
    "  --help            print this text and exit\n";
