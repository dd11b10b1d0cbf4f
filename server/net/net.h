#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <event2/event.h>

#include "consts.h"
#include "options.h"
#include "state.h"
#include "tickclock.h"

struct evbuffer;
struct evconnlistener;
struct io_uring;
struct Net;
struct Rx;

// The adapter's side of a connection: its socket, its events and what waits to be sent. The
// game's side, ConnState, lives in the core's state under the same key.
// Where a session's receive through the ring stands.
namespace Rxs {
constexpr uint8_t ARMED = 0;   // standing: it hands on whatever arrives
constexpr uint8_t PAUSING = 1; // called back, for the session had its share of a tick
constexpr uint8_t STOPPED = 2; // finished: to be made again
} // namespace Rxs

constexpr uint16_t NoHome = UINT16_MAX;

struct Conn {
    // The tick reads these two for every player: first, so they share the cache line that the
    // tick prefetches.
    int fd = -1;
    // `out` holds bytes, so every later byte goes behind them. Kept beside the socket so that the
    // tick reads neither the buffer nor anything else of the connection's (a cache miss each).
    bool queued = false;
    bool closing = false;  // the conversation is over: close once `out` has drained
    bool ringread = false; // read through the ring (a bound session), not by the loop
    bool asking = false;   // /metrics, waiting for the other workers' figures (askfigures)
    // The worker that accepted it and passed it on (NoHome: this one). Its source's connections
    // are all counted there, and so are its failed upgrades.
    uint16_t home = NoHome;
    uint8_t rxstate = 0; // the ring's receive for it (Rxs)
    uint32_t rxgot = 0;  // receives handed on in tick rxepoch (the ring), or bytes read (the loop)
    uint32_t rxepoch = 0;
    uint32_t tickidx = UINT32_MAX; // its place in Net::ticking, while it has one
    uint64_t key = 0;
    event *reader = nullptr;
    event *writer = nullptr; // pending only while `out` holds bytes, so an idle socket costs no wake-up
    evbuffer *out = nullptr; // what the socket did not take, in order
    std::string in;          // bytes the core has not used yet: a request or a frame cut by TCP
    ConnState *cs = nullptr;
    Net *net = nullptr;
    // An upgrade the core holds while its player's session is probed: the core hears from it
    // again when this timer fires or another connection's outcome wakes it.
    bool held = false;
    event *probeev = nullptr; // made at its first hold
};

// A bound connection and its player, side by side so the tick reaches both without a detour.
struct Tickee {
    Conn *conn;
    Player *player;
};

struct Netopts {
    uint16_t port = SrvPort;
    bool loopback = false;              // listen on 127.0.0.1 alone (port 0: any free one), as tests do
    bool timer = true;                  // tests leave it off and tick by hand
    int io = Io::AUTO;                  // how the tick sends (Io::AUTO: io_uring when the kernel allows it)
    bool signals = true;                // SIGTERM and SIGINT stop gracefully; tests leave the process's own
    std::vector<Addr> proxies;          // whose connections start with a PROXY header
    unsigned readbuffers = ReadBuffers; // sessions' receive buffers; tests run a small pool dry
};

// Everything the adapter keeps between callbacks. Every callback gets the Net, or a Conn that
// points back to it.
struct Net {
    ServerState *sest = nullptr;
    event_base *eb = nullptr;
    std::map<uint64_t, Conn> conns; // the same keys as sest->connst; Conn records never move
    uint64_t nextkey = 1;
    int tickfd = -1;              // the tick's timer, armed again by each tick
    event *tickev = nullptr;      // watches tickfd
    event *tickbatchev = nullptr; // the running tick's next batch, after the loop's other work
    size_t tickat = 0;            // the running tick's next player in `ticking`
    double tickdt = 0;            // and the seconds it moves them by
    Mono tickbegan{};
    event *deadlineev = nullptr; // armed for the first-request deadline of the oldest waiting
    event *quietev = nullptr;    // every RefusalLogMs: refusals swallowed before their source went quiet
    Tickclock clock;
    // The bound connections in key order, for the tick to walk as an array: a tree walk costs a
    // cache miss at every node. Rebuilt by the first tick after a bind or an unbind.
    std::vector<Tickee> ticking;
    bool ticking_stale = true;
    evconnlistener *listener = nullptr;
    evconnlistener *listener_v6 = nullptr;
    // Out of descriptors, the listeners wait this out; freed with them, as it enables them when it fires.
    event *acceptpause = nullptr;
    TimePoint roomlogged{};   // when a waiter was last logged closed for want of descriptors
    uint64_t roomsilent = 0;  // such closes since, not logged
    io_uring *ring = nullptr; // the tick's batched sends; null: a send() each
    Rx *rx = nullptr;         // sessions' reads; null: the loop reads them
    std::vector<Addr> proxies;
    event *sigterm = nullptr;
    event *sigint = nullptr;
    // A graceful stop has begun: nothing is accepted, sessions were sent their close frame, and
    // the loop ends once every connection is gone or StopGraceMs has passed.
    bool stopping = false;
    // Listening sockets a running server handed over (IPv4 first), for netstart to take instead
    // of making its own.
    std::vector<int> adopt;
    // Made active once a tick has sent its last frame, while set: a handover begins there, so that
    // its stand-still falls where the players lose least.
    event *aftertick = nullptr;
    uint32_t ticks = 0; // ticks begun, so a connection's share of reads starts afresh with each
    // Connections the loop stopped reading for the rest of the tick, having read their share.
    std::vector<uint64_t> throttled;
    // One of `workers` processes serving the port together (0: the only one), number `self`. A
    // fresh connection whose player another worker plays goes to it through peers[owner], with
    // what was read of it; ours come in on `inbox`.
    uint32_t workers = 0;
    uint32_t self = 0;
    std::vector<int> peers; // -1 at our own place
    int inbox = -1;
    event *inboxev = nullptr;
    // Every worker's figures, each copied there when a worker answering /metrics asks for them.
    struct Slot *board = nullptr;
    int boardfd = -1;             // what it is mapped from, for a successor to map
    std::vector<uint64_t> asking; // connections waiting for the round's figures
    uint32_t figuresdue = 0;      // workers yet to say theirs are there
    bool answering = false;       // the round is over: its requests go to the core
    event *figuresev = nullptr;   // the round's end, whoever has not answered
};

// What `c` has been read this tick so far: receives through the ring, bytes by the loop. It starts
// afresh with each tick.
inline uint32_t &readthistick(Conn &c) {
    if (c.rxepoch != c.net->ticks) {
        c.rxepoch = c.net->ticks;
        c.rxgot = 0;
    }
    return c.rxgot;
}

// A libevent timeout from a duration.
inline timeval tvof(Micros us) {
    return {static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

// The process's one random source, seeded once from the random device.
extern Rng rng;

// Draws the resume keys' secret from the kernel's random source into sest.keysecret, unless a
// handoff brought the old process's. On failure (logged) it stays empty: no keys are given out,
// and upgrades meet the buckets as they always did.
void drawsecret(ServerState &sest);

// The event base: two priorities, and a pass over ready connections that stops to let a due tick
// run. Null when the library has no usable back end.
event_base *mkbase();

// Opens the listeners and arms the tick on `eb`. Returns false when the IPv4 listener cannot be
// made (logged); a missing IPv6 listener is logged and tolerated.
bool netstart(Net &net, ServerState &sest, event_base *eb, const Netopts &opts);
// Begins a graceful stop: closes the listeners and stops the tick, sends every session a close
// frame 1001 (going away) and lets the loop end once the peers have closed, within StopGraceMs.
void netdrain(Net &net);
// Closes every connection and frees what netstart made, the base excepted.
void netstop(Net &net);
// The IPv4 listener's port: the chosen one when the options asked for any.
uint16_t netport(const Net &net);
