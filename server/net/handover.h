#pragma once
#include <string>
#include <vector>

#include "net.h"

// A newer process takes over from a running one, over a unix socket only the server's user can
// reach. One exchange, all little-endian:
//
//   new -> old   hello:   "MAZEHAND" u32 version
//   old -> new   offer:   "MAZEHAND" u32 version u32 listeners u64 state bytes, the listening
//                         sockets riding on it (SCM_RIGHTS), then the state (the state file's bytes)
//   new -> old   confirm: "MAZEHAND" "OK"
//
// The old process stops accepting before the offer and exits only after the confirmation; any
// failure before it (a wrong version, the new process gone, a timeout) and it accepts again as
// if nothing had happened. Sessions do not move yet: after a handover the old process ends its
// sessions with a close 1001, as a graceful stop does, and the clients come back by id.

constexpr uint32_t HandoverVersion = 1;

struct Persist;

struct Handover {
    Net *net = nullptr;
    Persist *persist = nullptr; // the state file's writes, which stop once the state has moved
    std::string path;
    int fd = -1; // the listening unix socket
    event *ev = nullptr;
    bool done = false; // handed over: the loop is ending, and the state stays as it was sent
};

// Listens on `path`, created owner-only; a stale socket there is replaced. False, logged, when it
// cannot be made.
bool handoverlisten(Handover &h, Net &net, const std::string &path);
void handoverclose(Handover &h);

// The new process's half, before it listens: connects to `path`, fills sest from the offer, logs
// the maze dump and what came, and hands back the listening sockets (IPv4 first) and the socket
// to confirm on. False, with the reason on standard error and nothing kept, when it failed.
bool takeover(const std::string &path, ServerState &sest, std::vector<int> &listeners, int &conn);
// Says the new process serves now; the old one exits. Returns "" or why the confirmation failed.
std::string confirmtakeover(int conn);
