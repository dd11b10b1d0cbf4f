#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct Conn;
struct Net;
struct Slot;

// Worker processes serving one port together. The first process makes their sockets before it
// starts any of them and keeps them for as long as it runs, so a worker started again takes up
// the same ones, with whatever waits in them.
struct Crew {
    uint32_t n = 0;
    // Each worker's listeners, one SO_REUSEPORT group per family on the one port. The kernel
    // steers an IPv4 address, or an IPv6 /48, always to the same worker, so the limits per
    // address are counted in one place. v6 is empty without IPv6.
    std::vector<int> v4, v6;
    // Each worker's channel: worker i reads inbox[i]; the others write to outbox[i].
    std::vector<int> inbox, outbox;
    std::vector<pid_t> pids; // 0: not running
    // Shared by every worker: each one's latest figures for /metrics, in its own slot. A memfd,
    // so that a successor started by exec can map it too.
    Slot *board = nullptr;
    int boardfd = -1;
};

// A worker's successor speaks this version of the handover, and no other: it shares the board and
// the channels with workers of the build it replaces, so a change to what they hold (Slot, Note,
// Passed) makes it a new version, which a running crew refuses rather than misreads.
constexpr uint32_t CrewHandoverVersion = 4;

// How many workers --workers asks for: `asked`, or for WorkersAuto one per CPU this process may
// run on.
uint32_t crewsize(uint32_t asked);

// Opens the listeners on `port` and the channels for crew.n workers. False, with `why`, when the
// IPv4 listeners cannot be made (what failed and the system's reason, as one process says it), or
// a channel; IPv6 is left out with a log line, as one process does.
bool crewopen(Crew &crew, uint16_t port, std::string &why);

// How SIGHUP replaces the workers: the binary to run, and its arguments (its argv[0] first) but
// the last, which names the handover socket of the worker it takes over. No socket: no reload.
struct Reloadplan {
    std::string bin;
    std::vector<std::string> args;
    std::string socket; // worker i listens at sharepath(socket, i)
};

// In the first process: starts every worker, each a child running `work(i)` and exiting with what
// it returns; starts again one that ends while the crew serves; passes SIGTERM and SIGINT on to
// every worker. SIGHUP replaces the workers one after the other, each by a process of `plan`
// that takes it over through its handover socket, and stops at the first that fails. Returns
// once a stop was passed on and every worker has ended: 0 when each ended with 0, else 1. A
// worker that ends before it serves stops them all: its status is returned.
int supervise(Crew &crew, const std::function<int(uint32_t)> &work, const Reloadplan &plan);

// In worker `self`, before netstart: closes what is the others' and makes `net` that worker: the
// listeners it adopts (a successor has its own already, from the handover), where it passes
// connections and where its own come in.
void crewjoin(Crew &crew, uint32_t self, Net &net);

// What a worker hands its successor beside its listeners: its inbox, the board, then its
// channel to every other worker in order.
std::vector<int> crewfds(const Net &net);
// In a successor, from what the handover brought: crew `n` with this process as worker `self`.
// Takes `fds` (crewfds' order) whether or not it succeeds. False, with `why`, when they do not
// make a crew of this build's layout.
bool crewtake(Crew &crew, uint32_t n, uint32_t self, std::vector<int> fds, std::string &why);

// Reads the inbox, and keeps this worker's figures on the board, from netstart on; stopped by
// inboxstop before netstop.
bool inboxstart(Net &net);
void inboxstop(Net &net);

// /metrics was asked for on `c`, whose request waits in c.in: the other workers are asked to copy
// their figures to the board, and `c` is answered once they all have, or after FiguresWaitMs.
void askfigures(Conn &c);

// The core charged a failed upgrade for `num` to the source of `c`, which another worker accepted:
// that worker charges it too, so that a source's buckets are the machine's, not one worker's.
void tellcharged(Conn &c, uint16_t num);

// Passes connection `c` to worker `to` with `bytes`, what was read of it and not used, and forgets
// it here. When the channel does not take it (logged), the connection is closed.
void passconn(Conn &c, uint32_t to, std::string_view bytes);
