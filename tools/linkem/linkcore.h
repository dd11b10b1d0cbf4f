#pragma once
// The emulator's pure half: options, profiles and what happens to one packet on one direction of
// the link. No sockets, no clock reads: linkem.cpp hands in times, lengths and the random engine.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>

// Every fixed number of the emulator, each with its reason.

// The devices' MTU is Ethernet's, so TCP cuts its segments as it does on real paths.
constexpr int Mtu = 1500;
// A held packet's buffer: above the MTU, so no packet the kernel hands over is ever cut.
constexpr size_t SlotBytes = 2048;
// Packets waiting for or in serialisation when a rate is set, by default: netem's queue length.
constexpr long DefaultLimit = 1000;
// Packets held at once, both ways together: 1,000 players at 150 ms each way hold about 2,000, and
// 2 KiB each keeps the worst case at 32 MiB. Past it a packet is dropped and counted as "over".
constexpr size_t HeldMax = 16384;
// Flows remembered before the record is swept of those that hold no packet back any more: a sweep
// costs one pass, so doubling the threshold after each keeps its cost constant per packet.
constexpr size_t FlowSweep = 4096;
// A packet written this long after its time was held up by the machine (a wake-up that waited for
// a CPU), not by the link; the counters say how often, so a measurement can tell one from the other.
constexpr int64_t LateNs = 1000000;
// Reads from one device per wake-up, so a flood one way cannot hold back the other way's departures.
constexpr int ReadBatch = 64;
// The kernel queues this many packets on a device before the emulator reads them, and drops what
// comes past it: a thousand players' tick arrives in one burst, and TUN's default of 500 would
// drop some of it whenever the emulator is scheduled a moment late, which no profile asked for.
constexpr int TxQueueLen = 8192;

// Which packets keep their order when their delays are drawn.
namespace Order {
constexpr int FLOW = 0; // within each flow; flows apart, as players on different paths
constexpr int LINK = 1; // all of a direction, as one shared path: a burst leaves at its slowest draw's pace
constexpr int NONE = 2; // none: a packet passes any other its draw lets it, as netem does
} // namespace Order

namespace Dir {
constexpr int AB = 0; // from the a side to the b side
constexpr int BA = 1;
} // namespace Dir

// One direction's link.
struct Dirconf {
    int64_t delay = 0;         // ns
    int64_t jitter = 0;        // ns: each packet's delay is uniform within delay +- jitter
    double loss = 0;           // probability that a packet is lost, each on its own
    double rate = 0;           // bytes of IP packet per second; 0: no serialisation
    long limit = DefaultLimit; // packets queued for serialisation, the one in progress included
    bool operator==(const Dirconf &) const = default;
};

// Named links, each way alike: delay +- jitter in ms, loss in per cent.
struct Profile {
    const char *name;
    double delayms, jitterms, losspct;
};
inline constexpr Profile profiles[] = {
    {"wan", 40, 10, 0},       // another region over good lines: round trips of 60 to 100 ms
    {"lossy", 40, 10, 2},     // the same behind a poor last hop (Wi-Fi at range, a busy cell)
    {"far", 150, 50, 0},      // another continent over mobile data: round trips of 200 to 400 ms
    {"farlossy", 150, 50, 5}, // the same with a bad radio
};

struct Opts {
    std::string a, b; // the namespaces' files (/proc/PID/ns/net, /run/netns/NAME)
    std::string aaddr = "10.77.0.1", baddr = "10.77.0.2";
    std::string profile; // empty: none
    Dirconf dir[2];      // [Dir::AB], [Dir::BA]
    int order = Order::FLOW;
    bool seeded = false;
    uint64_t seed = 0;
    std::string control; // a Unix datagram socket's path; empty: none
    bool help = false;
};

// Parses the command line: a profile first, whatever its place, then the options that override it.
// Returns an empty string on success, else the reason for the usage message; never exits.
std::string parseopts(int argc, char **argv, Opts &o);
extern const char *const usage;

// A namespace argument names a file; a bare name is one that `ip netns add` made.
std::string nspath(const std::string &arg);

namespace Fate {
constexpr int SEND = 0;  // leaves at the verdict's due time
constexpr int LOST = 1;  // random loss
constexpr int QUEUE = 2; // the serialisation queue was full: dropped at its tail
constexpr int CUT = 3;   // the direction is blackholed
} // namespace Fate

struct Verdict {
    int fate;
    int64_t due; // SEND only: when it leaves, on the clock of `now`
};

struct Linkstats {
    uint64_t in = 0, out = 0; // read from the sending side, written to the other
    uint64_t lost = 0, queue = 0, cut = 0;
    uint64_t over = 0;   // dropped for want of a buffer (HeldMax)
    uint64_t werr = 0;   // the other side's device refused the write
    uint64_t late = 0;   // written more than LateNs after they were due
    int64_t latemax = 0; // ns: the most any packet was written after its time
};

// One direction's state across packets.
struct Link {
    Dirconf lconf;
    bool lcut = false;
    int64_t ltxend = 0;                           // when the last queued packet is through serialisation
    int64_t llast = 0;                            // the latest departure given so far (Order::LINK)
    std::unordered_map<uint64_t, int64_t> lflows; // each flow's latest departure (Order::FLOW)
    size_t lsweep = FlowSweep;                    // lflows' size that calls for the next sweep
    std::deque<int64_t> ltx; // serialisation ends of queued packets, oldest first (at most lconf.limit)
    Linkstats lstats;
};

// A flow's key from an IP packet's head: its addresses, protocol and, for TCP and UDP, its ports.
// What is not IPv4 is one flow (the devices have IPv6 off); so are all fragments of one pair of
// addresses and protocol, which carry no ports past the first. Two flows may share a key: then
// they keep one order between them, nothing worse.
uint64_t flowkey(const uint8_t *p, size_t n);

// What becomes of a packet of `len` bytes of flow `flow` that reaches the link at `now` (ns).
// Loss comes first, then the serialisation queue, then the delay: a lost packet takes no place in
// the queue. By default (Order::FLOW) a packet never leaves before one that came before it in its
// flow: real paths seldom reorder, and TCP reads reordering as loss. Different flows draw their
// delays apart, so each of a thousand players sees the whole jitter, as on a thousand paths; with
// one order for the whole direction, a tick's burst of frames would leave together at the pace
// of its latest draw. netem reorders whenever the jitter exceeds the gap between packets; so
// does Order::NONE.
Verdict admit(Link &l, int64_t now, size_t len, uint64_t flow, int order, std::mt19937_64 &rng);

// The counters of both directions and whether each is cut, as one JSON object on one line.
std::string statsjson(const Link *links);
