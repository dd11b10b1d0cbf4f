#pragma once
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "reply.h"
#include "request.h"
#include "state.h"

// What the adapter does after the core has looked at a connection's input.
namespace Act {
constexpr int WAIT = 0;  // everything whole was used; wait for more bytes
constexpr int KEEP = 1;  // one request was handled and the connection goes on: look at the rest
constexpr int CLOSE = 2; // `out` ends the conversation: stop reading, close once it is flushed
constexpr int DROP = 3;  // disconnect now; `out` is empty
// Nothing was used or answered: hand the same bytes back to the core at Outcome::until, or
// sooner when another connection's outcome names this one in `wake`. Whatever the peer sends
// meanwhile waits behind them.
constexpr int HOLD = 4;
} // namespace Act

// What the call changed in the connection's binding, so the adapter never compares before and
// after: a bound session is ticked and watched for a vanished peer, an unbound one no longer.
namespace Chg {
constexpr int NONE = 0;
constexpr int BOUND = 1;   // the connection now plays its player
constexpr int UNBOUND = 2; // the connection's player was freed for its next session
// A PROXY header was read: the connection's address is now the one it carries (or, for the
// proxy's own health check, still the proxy's), for the adapter to count and log.
constexpr int ADDRESSED = 3;
} // namespace Chg

struct Outcome {
    int act = Act::WAIT;
    size_t used = 0; // input bytes to drain
    std::string out; // bytes to queue, in order, before acting
    int chg = Chg::NONE;
    // Other connections, by key (0: none). `probe`: the session to ping now (HOLD). `wake`: a
    // held upgrade to hand back to the core, for the session it waits on answered or ended.
    // `dead`: a session the core took for dead and whose player this connection now plays,
    // to be closed without a word.
    uint64_t probe = 0;
    uint64_t wake = 0;
    uint64_t dead = 0;
    TimePoint until{}; // HOLD: when to hand the connection back if nothing wakes it sooner
    // A failed upgrade was charged to the source's buckets, those of its /48 and of its number
    // (upgradefailed): workers tell the one that counts the source's connections.
    bool charged = false;
};

// Whatever arrived on a connection, routed by the state of its conversation: a fresh
// connection's request, or a session's frames. Bytes after a conversation ended are used up
// unread: nobody asked for them.
Outcome oninput(ServerState &sest, ConnState &cs, std::string_view in, TimePoint now, Rng &rng,
                std::ostream &log);

// The PROXY header a configured proxy sends first: the carried address replaces the proxy's, and
// the connection is fresh for its request; a bad header drops it.
Outcome onproxy(ServerState &sest, ConnState &cs, std::string_view in, std::ostream &log);

// A fresh connection's bytes: a join makes a player and answers with its id, an upgrade binds
// the connection to its player, anything else is refused. An upgrade for a player whose session
// is open is held (HOLD) while that session is probed; see onheld.
// `now` counts the address's failed upgrades (tests may leave it at the clock's start).
Outcome onrequest(ServerState &sest, ConnState &cs, std::string_view in, Rng &rng, std::ostream &log,
                  TimePoint now = {});

// A held upgrade, handed back with its request. The player's session decides, never the
// newcomer: a frame from it since the hold began means it lives, and the newcomer gets the 101
// and at once a close frame TakenStatus ("pid taken"), as when probed() finds it alive. Dead by
// probed() (silent for ProbeMs, or longer where the session gives cause), it is unbound (`dead`
// names it) and the newcomer plays the player where it stands. Ended meanwhile,
// the newcomer simply binds. Otherwise it stays held. Only the refusal costs the address a
// token of its failed-upgrade bucket.
Outcome onheld(ServerState &sest, ConnState &cs, std::string_view in, TimePoint now, std::ostream &log);

// What an upgrade held since `heldat` makes of `session`'s silence at `now`, and until when it
// waits. It waits ProbeMs, or PongStretch times the session's slowest recent answer, at most
// ProbeSlowMs (a proxy hides the player's link from us: only its answers tell how slow it is).
// Past that, a session whose peer's kernel acknowledged our bytes shortly before the hold or
// within AckFreshMs (session.cackat, which the adapter reads for a direct peer) is waited on to
// ProbeMaxMs, asked again every AckRecheckMs, and then taken for alive while its kernel still
// loses (clossy), else for dead. Pure: only the record and the times decide.
namespace Probe {
constexpr int WAIT = 0;  // ask again at `until`
constexpr int DEAD = 1;  // its player goes to the newcomer
constexpr int ALIVE = 2; // the newcomer is refused, as if the session had answered
} // namespace Probe
struct Probed {
    int verdict = Probe::WAIT;
    TimePoint until{};
};
Probed probed(const ConnState &session, TimePoint heldat, TimePoint now);

// Whether an upgrade in `in`, for a player another process plays, gets past the buckets of its
// source and of the IPv6 /48 around it, which are counted here: false when onrequest would refuse
// it for one of them being empty (a resume key that fits gets past the /48's, as there). The
// number's bucket, and whether the source is the player's own, are for the player's process to
// judge. Anything but an upgrade gets past. Pure.
bool pastbuckets(const ServerState &sest, const ConnState &cs, std::string_view in, TimePoint now);
bool pastbuckets(const ServerState &sest, const ConnState &cs, const Judged &j, TimePoint now);

// " (N more not logged)" after a throttled line, or nothing when none were swallowed.
std::string notlogged(uint64_t suppressed);

// A WebSocket session's bytes: every whole frame in order; commands steer the bound player.
Outcome onframes(ServerState &sest, ConnState &cs, std::string_view in, TimePoint now, std::ostream &log);

// The server is going away: the session's player is freed and `out` is the close frame 1001.
Outcome goaway(ServerState &sest, ConnState &cs, TimePoint now);

// An id with `requested` in its low half and a random high half, never 0, never one in use and
// never one given up for room and still remembered; 0 when JoinTries draws found none.
uint32_t freeid(const ServerState &sest, uint32_t requested, Rng &rng);

// Makes a player with a freeid. Returns its id, or 0 when none was found. The new player has no
// session yet, so it joins the end of the idle list.
uint32_t mkplayer(ServerState &sest, uint32_t requested, Rng &rng);

// Makes room for one more player in a full store by removing the player that has gone without a
// session the longest, with a log line; its id is remembered, so no join is handed it while its
// holder may come back. Returns false when every player has a session.
bool evictidle(ServerState &sest, std::ostream &log);

// Worker `self` of `workers` plays the players whose number, an id's low half, is `self` mod
// `workers` (ownerof says which worker that is for a request).
inline bool owns(uint32_t workers, uint32_t self, uint32_t pid) {
    return workers == 0 || (pid & 0xFFFF) % workers == self;
}

// Moves into `into` the players of `from` (all without a session, as a loaded state file has
// them) that worker `self` of `workers` plays and `into` knows of no player by that id, in
// `from`'s idle order, after `into`'s own. Both must hold the same rooms. Returns how many.
uint64_t takeplayers(ServerState &into, ServerState &from, uint32_t workers, uint32_t self);

// Frees the connection's player for a new session; the player and its position stay. A held
// upgrade lets go of its player instead. Returns the key of an upgrade held for the freed
// player, which may bind now (the adapter hands it back to the core), or 0.
uint64_t unbind(ServerState &sest, ConnState &cs, TimePoint now);

// A connection that another process handed over takes up its player again: a session its bound
// player, a held upgrade the player it waits for. False when the player is unknown, or already
// taken by another connection, which no sender can have meant.
bool relink(ServerState &sest, ConnState &cs);
