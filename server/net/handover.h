#pragma once
#include <string>
#include <vector>

#include "handoff.h"
#include "net.h"

// A newer process takes over from a running one, over a unix socket only the server's user can
// reach: the listeners, every connection with its socket, and everything the game knows move,
// and no client notices. One exchange, all little-endian:
//
//   new -> old   hello:   "MAZEHAND" u32 version
//   old -> new   offer:   "MAZEHAND" u32 version u32 listeners u32 connections u64 handoff bytes
//                and from a worker (version CrewHandoverVersion) u32 workers u32 its number
//                u32 crew descriptors
//                then the descriptors, the listeners (IPv4 first), a worker's crew descriptors
//                (crewfds) and then the connections in the handoff's order, at most
//                MaxFdsPerMessage riding on each one-byte message
//                then the handoff (handoff.h)
//   new -> old   ready:   "MAZEHAND" "OK"   (it holds everything, and has not read or sent a byte)
//   old -> new   go:      "MAZEHAND" "GO"   (the old process stops; it keeps its copies)
//   new -> old   up:      "MAZEHAND" "UP"   (its first tick is sent; it has read nothing yet)
//   new          closes the socket once a supervisor knows it serves (its pid file, the service
//                manager's MAINPID); the old process exits only then, so that a supervisor
//                never sees its main process gone with no successor named
//
// Before the offer the old process stops accepting and reading, sends the rest of a tick under
// way and ends its io_uring receives, so every byte read so far is in the handoff and every later
// one waits in its socket. Any failure before "UP" and it serves on as if nothing had happened:
// the new process reads nothing from a client before "UP", so what waits in the sockets is there
// for whoever serves next, and one that fails after "GO" is stopped before the old one takes its
// sockets back. The old process's loop stands still from the end of the first tick after a whole
// hello to "GO", within one bound that no peer can stretch, and from "GO" to "UP" within another;
// until a whole hello it serves on, so a peer slow with its hello holds only its own connection.

constexpr uint32_t HandoverVersion = 3;

struct Persist;

// A process that connected to take over, until its hello is whole.
struct Asker {
    int fd = -1;
    int pid = 0;
    event *ev = nullptr; // its socket readable, or its deadline
    Mono until{};        // HandoverHelloMs after it connected, however its bytes trickle in
    std::string hello;
};

struct Handover {
    Net *net = nullptr;
    Persist *persist = nullptr; // the state file's writes, which stop once the state has moved
    std::string path;
    int fd = -1; // the listening unix socket
    event *ev = nullptr;
    bool done = false; // handed over: the loop is ending, and the state stays as it was sent
    Asker askers[HandoverAskers];
    int chosen = -1;          // the asker whose whole hello came first, waiting for a tick's end
    event *startev = nullptr; // begins its handover: right after a tick, or at the latest in two
};

// Listens on `path`, created owner-only; a stale socket there is replaced. False, logged, when it
// cannot be made.
bool handoverlisten(Handover &h, Net &net, const std::string &path);
void handoverclose(Handover &h);

// What the new process received, until it serves.
struct Takeover {
    std::vector<int> listeners; // IPv4 first
    std::vector<int> conns;     // one per Handoff::conns, in its order
    Handoff handoff;
    // From a worker: the crew's size, its number and what it shares with the others (crewfds).
    uint32_t workers = 0, self = 0;
    std::vector<int> crewfds;
    int sock = -1; // to the old process
    Mono began{};  // when it asked
    uint64_t bytes = 0;
};

// The new process's half, before it listens: connects to `path` and fills sest and t from the
// offer; a `worker` takes over one worker of a crew, and only that. False, with the reason on
// standard error and nothing kept, when it failed.
bool takeover(const std::string &path, ServerState &sest, Takeover &t, bool worker);
// Sets up the connections taken over on the started net, tells the old process it is ready and
// waits for its "GO", then sends the first tick at the old process's schedule and says "UP".
// Returns "" once this process serves: the tick goes on at its schedule and the sessions are read
// again. Otherwise why not; the caller stops the net and exits.
std::string serveinstead(Net &net, Takeover &t);
// Closes the socket to the old process, which then exits: call once supervisors have been told.
void takeoverdone(Takeover &t);
