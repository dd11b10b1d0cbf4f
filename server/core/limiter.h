#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addr.h"

// The rules for facing the open internet, per source (an IPv4 address or an IPv6 /64): how many
// of its connections may wait for a first request, how long any connection may wait, how many
// failed upgrades it may make (it, the IPv6 /48 around it, and the player number named),
// and how often its refusals are logged. The adapter applies the verdicts; time is always passed
// in, from the steady clock, never read here.

using MonoTime = std::chrono::steady_clock::time_point;

// Why a source was refused: an index into RefuseLabel, and the throttle's reason.
namespace Refuse {
constexpr int CROWDED = 0;  // the source already has MaxWaitingPerSource connections waiting
constexpr int DEADLINE = 1; // no first request within FirstRequestMs of accept
constexpr int UPGRADES = 2; // the source's failed-upgrade bucket is empty
constexpr int COUNT = 3;
} // namespace Refuse

// The metric label of each reason, in Refuse order.
inline constexpr std::array<std::string_view, Refuse::COUNT> RefuseLabel{"per_address", "deadline",
                                                                         "upgrade_bucket"};

struct Logverdict {
    bool log = false;
    uint64_t suppressed = 0; // refusals of this source and reason not logged since its last line
};

// Whom a record counts against: a source, or (plen SharedPrefix) the IPv6 prefix whose /64 sources
// share its failed-upgrade bucket. Laid out like Source, so a record costs no more for it.
struct Srckey {
    uint8_t family = 0;
    uint8_t plen = 0; // 0: the source itself
    uint64_t bits = 0;
    friend auto operator<=>(const Srckey &, const Srckey &) = default;
};

// What one source has left behind. A source with nothing waiting, a full bucket and no throttle
// window or swallowed count open is the same as one never seen, and is forgotten.
struct Srcrec {
    uint64_t serial = 0;               // tells this record from a later one for the same source
    uint32_t waiting = 0;              // its connections waiting for a first request
    MonoTime fullat = MonoTime::min(); // the bucket holds UpgradeBucket tokens from this time on
    std::array<MonoTime, Refuse::COUNT> quietuntil{MonoTime::min(), MonoTime::min(), MonoTime::min()};
    std::array<uint64_t, Refuse::COUNT> swallowed{};
    std::list<Srckey>::iterator lru; // its place in Limits::lru
    bool idle = false;               // whether it is in Limits::idle, under idleat
    MonoTime idleat{};
};

struct Waiter {
    uint64_t connkey;
    Source src;
    uint64_t serial; // of the source's record when the connection was admitted; 0: not counted
    MonoTime since;
};

// Only the functions below change these; tests read the sizes.
struct Limits {
    std::map<Srckey, Srcrec> recs;
    std::list<Srckey> lru; // least recently touched first
    // Records with nothing waiting and nothing swallowed, by the time from which they carry nothing.
    std::set<std::pair<MonoTime, Srckey>> idle;
    // When each player number's failed-upgrade bucket is full again, by the number: 512 KB, made
    // at the first failure, never forgotten (65,536 numbers at most).
    std::vector<MonoTime> numfull;
    uint64_t serials = 0;
    std::list<Waiter> fifo; // waiting connections in accept order, so in deadline order
    std::map<uint64_t, std::list<Waiter>::iterator> waitby;
};

// A connection was accepted: true, and it waits for its first request from now on; false, and it
// must be closed at once (its source has too many waiting already; nothing is counted).
// `connkey` names the connection in every later call; a key still waiting is first let go.
bool admit(Limits &lim, uint64_t connkey, Source src, MonoTime now);

// A connection from a configured proxy was accepted: it waits from now on, as any other, but
// counts against no source until its PROXY header names one; the proxy carries every player, so
// counting its own address would lock the whole deployment out at 64 waiting.
void admitproxied(Limits &lim, uint64_t connkey, MonoTime now);

// The waiting connection's source is known now (its PROXY header was read): it counts against
// `src`, keeping its place in the deadline order. False, and it no longer waits, when `src`
// has too many waiting already, or when the connection was not waiting.
bool readmit(Limits &lim, uint64_t connkey, Source src, MonoTime now);

// The connection stops waiting: served, bound, refused or closed. Any key, any number of times.
void unwait(Limits &lim, uint64_t connkey);

// The connections waiting for a first request, for /metrics.
size_t waiting(const Limits &lim);

// The connections that waited FirstRequestMs or longer, oldest first, for the adapter to close.
// They are no longer waiting once returned.
std::vector<uint64_t> expired(Limits &lim, MonoTime now);

// When the next waiting connection expires, for the adapter's timer; none when none waits.
std::optional<MonoTime> nextexpiry(const Limits &lim);

// The connection that has waited longest, for the adapter to close when accept runs out of
// descriptors. It stays waiting until the adapter's close calls unwait.
std::optional<uint64_t> oldestwaiting(const Limits &lim);

// Whether an upgrade from the source may be judged at all: false while its own bucket is empty.
bool mayupgrade(const Limits &lim, Source src, MonoTime now);

// Whether the buckets the source shares with others both hold a token: the IPv6 /48 around it, and
// player number `num`'s. An empty one is for the caller to weigh: it refuses guesses, but
// a player's own source naming it is no guess.
bool sharedleft(const Limits &lim, Source src, uint16_t num, MonoTime now);

// The same for the IPv6 /48 around the source alone (true for IPv4).
bool wideleft(const Limits &lim, Source src, MonoTime now);

// An upgrade from the source named an unknown pid or one whose session is open (`num` is the pid's
// low half): one token goes from each of its buckets that holds one, the source's own, the IPv6
// /48 around it and the number's.
void upgradefailed(Limits &lim, Source src, uint16_t num, MonoTime now);

// Whether to log this refusal of the source: once per RefusalLogMs per source and reason (a
// reason out of range is always logged).
Logverdict throttle(Limits &lim, Source src, int reason, MonoTime now);

// The sources remembered now, with the IPv6 /48s around them.
size_t sources(const Limits &lim);

// The source as a log shows it: "192.0.2.7", "2001:db8:1:2::/64".
std::string sourcetext(Source src);

// A count of refusals that throttle() swallowed and no later line will carry: its source has had
// no refusal for that reason since its quiet second ended.
struct Unlogged {
    Source src;
    int reason;
    uint64_t count;
};

// The counts due at `now`, for the adapter to log, each returned once: it is cleared, and a source
// with nothing else to keep is forgotten in time. A source refused again later starts afresh,
// its next refusal logged at once. A pass over every source remembered: about 9 ms with the table
// full (MaxSources), so the adapter asks once per RefusalLogMs.
std::vector<Unlogged> unlogged(Limits &lim, MonoTime now);
