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
    std::string statefile;                   // "": nothing is kept across restarts
    uint32_t stateinterval = StateIntervalS; // seconds between writes of the state file
    bool statefresh = false;                 // start afresh and keep an existing state file aside
    std::string handoversocket;              // a unix socket on which a newer process may ask to take over
    std::string takeover;                    // the socket of a running server to take over from
    std::string pidfile;                     // "": none; else kept holding the serving process's id
    // Processes that serve the port together, each its own share of the player numbers: 0 for
    // the one process of old, WorkersAuto for one per core the process may run on.
    uint32_t workers = 0;
};

// Reads the command line into `o`. Returns "" on success, else the reason to print above the
// usage; never prints and never exits. Each option is taken at most once, as `--opt N` or
// `--opt=N`; anything else on the line is refused rather than guessed at.
std::string parseoptions(int argc, const char *const *argv, Options &o);

// The command line of a successor started to take over through `socket`: ours as given, minus
// what only a first start may say (--take-over, --state-fresh, which would throw the state away),
// plus --take-over `socket`. argv[0] is left out; the caller puts the binary's path first.
std::vector<std::string> successorargs(int argc, const char *const *argv, const std::string &socket);

// An IPv4 dotted quad or an IPv6 literal (no brackets, no zone, no prefix length) into `out`,
// port 0. False, `out` untouched, for anything else.
bool parseaddr(std::string_view s, Addr &out);

constexpr std::string_view usage =
    "usage: mazeserver [--port N] [--max-players N] [--io send|uring]\n"
    "                  [--proxy-from ADDR[,ADDR...]] [--quiet-log]\n"
    "                  [--state-file PATH [--state-interval SECONDS] [--state-fresh]]\n"
    "                  [--handover-socket PATH] [--take-over PATH] [--pid-file PATH]\n"
    "                  [--workers N|auto] [--help]\n"
    "\n"
    "  --port N          TCP port for IPv4 and IPv6, 1 to 65535 (default 50200)\n"
    "  --max-players N   most players the server keeps, at least 1 (default 1000000);\n"
    "                    with workers, each keeps its share\n"
    "  --io send|uring   how the tick sends: a send() each, or batched through io_uring\n"
    "                    (default: io_uring when the kernel allows it)\n"
    "  --proxy-from ADDR[,ADDR...]\n"
    "                    connections from these IPv4 or IPv6 addresses start with a PROXY\n"
    "                    header (version 2), whose client address the server then uses\n"
    "  --quiet-log       log events only: no line per player per tick\n"
    "  --state-file PATH keep the maze and every player in PATH: read at start, written\n"
    "                    every interval and at a graceful stop, so a restart or a crash\n"
    "                    forgets nobody (a damaged or foreign file stops the start)\n"
    "  --state-interval SECONDS\n"
    "                    seconds between writes, 1 to 86400 (default 10): at most this much\n"
    "                    movement, and the joins made in it, is lost to a crash\n"
    "  --state-fresh     start with a new maze and no players; an existing state file is\n"
    "                    renamed aside (PATH.<time>.aside), never overwritten\n"
    "  --handover-socket PATH\n"
    "                    listen on this unix socket (owner-only) for a process started with\n"
    "                    --take-over, which then gets the listeners, every connection\n"
    "                    and every player; no client notices. SIGHUP then starts the\n"
    "                    binary at the path this process was started by, with the same\n"
    "                    options, to take over from it\n"
    "  --take-over PATH  take the listeners, connections and players from the server whose\n"
    "                    --handover-socket is PATH; it exits once this process is serving\n"
    "  --pid-file PATH   keep PATH holding the id of the process that serves, rewritten\n"
    "                    by each successor; removed at a stop\n"
    "  --workers N|auto  serve with N processes, each on its own core with its own tick,\n"
    "                    sharing the port; a player belongs to the worker its number\n"
    "                    picks (number mod N), and a connection reaching another is\n"
    "                    passed to it. auto: one per core (default: one process)\n"
    "  --help            print this text and exit\n";
