#pragma once
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "addr.h"
#include "consts.h"
#include "limiter.h"

// Every time the core is given comes from the monotonic clock, which never steps.
using TimePoint = std::chrono::steady_clock::time_point;

// Where a connection's conversation stands. The core routes on RESET and WSACCEPTED; the rest
// record how it ended for whoever inspects the state (tests, a debugger): the adapter acts on
// outcomes, never on these bits.
namespace Connf {
constexpr uint32_t RESET = 0;         // no request answered yet
constexpr uint32_t FAILED = 1;        // refused, or torn down
constexpr uint32_t DISCONNECTING = 2; // answered for good: nothing more is read
constexpr uint32_t WSREQUESTED = 4;
constexpr uint32_t WSACCEPTED = 8; // every further byte is a client frame
constexpr uint32_t PROXYHDR = 16;  // from a configured proxy: a PROXY header comes before anything else
// An upgrade for a player whose session is open, unanswered while that session is asked whether
// it still lives; its request stays unused until the core decides.
constexpr uint32_t HELD = 32;
} // namespace Connf

struct Player;

struct ConnState {
    uint32_t connf = Connf::RESET;
    uint32_t cpid = 0; // 0: no player bound
    Addr address;
    // The player cpid names, kept beside it because a map lookup per player was the tick's
    // largest cost of its own (a cache miss at every tree level).
    Player *cplayer = nullptr;
    // Its key in ServerState::connst, which the adapter sets: an outcome names another
    // connection (a session to probe, a held upgrade to decide) by it.
    uint64_t ckey = 0;
    // While HELD: the player it asks for (an id, not a pointer: the player may be given up
    // meanwhile), when the hold began, and whether the player's session has sent a frame since.
    uint32_t cheld = 0;
    TimePoint cheldat{};
    bool canswered = false;
    // A session's answers, which tell a held upgrade how long to wait for it: when the core last
    // had it pinged without a frame since (the epoch: no ping pending), and how long its last
    // answers took in ms (cpongi counts them; the newest at cpongi - 1).
    TimePoint cpingat{};
    std::array<uint32_t, PongHistory> cpongms{};
    uint32_t cpongi = 0;
    // When the peer's kernel last acknowledged our bytes, as the adapter read it just before
    // handing back an upgrade held on this session; the epoch when unknown, and always behind a
    // proxy, whose own kernel acknowledges in the player's place.
    TimePoint cackat{};
    // Read with cackat: the link to the peer loses our bytes (the kernel is retransmitting them, or
    // had to for 1 segment in LossyShare or more).
    bool clossy = false;
    // The session was opened with its player's resume key: only that key takes its player over.
    bool ckeyed = false;
};

struct Room {
    uint32_t rid = 0;
    std::vector<uint8_t> rmaze; // row-major: cell (x, y) at x + y * rwidth
    uint32_t rwidth = 0;
};

struct Vec2 {
    int32_t x = 0;
    int32_t y = 0;
};

struct Player {
    uint32_t pid = 0;
    uint32_t prid = 0; // 0 until the first WebSocket session
    bool looped = false;
    Vec2 pos;                    // thousandths of a cell; (0, 0) means not placed yet
    Vec2 vel;                    // thousandths of a cell per second
    ConnState *connst = nullptr; // live session, or null
    ConnState *pheld = nullptr;  // an upgrade held while connst is probed, or null
    TimePoint last_active{};     // when its last session ended; nothing reads it yet
    // Where its holder is: the source of its last session, or of its join before the first. An
    // upgrade naming it from there is no guess, and is let through buckets others have emptied.
    Source psrc;
    // Neighbours in the store's list of players without a session, oldest first (both null and
    // not the list's head: the player is bound).
    Player *pidleprev = nullptr;
    Player *pidlenext = nullptr;
};

// Players without a session, in the order they lost it (or joined, if they never bound): the
// first is the one a full store gives up. Linked through the players themselves, so keeping the
// order costs no allocation and every step is O(1).
struct Idle {
    Player *ifirst = nullptr;
    Player *ilast = nullptr;
};

// Ids of players given up for room, kept from later joins while their holders may still come
// back with them: a returning holder must be refused, not handed a newcomer's player.
struct Givenup {
    std::deque<uint32_t> gorder;       // oldest first: the first to be forgotten
    std::unordered_set<uint32_t> gids; // the same ids, for a join's lookup
};

// A Prometheus-style histogram of seconds.
struct Histogram {
    std::vector<double> le;       // bucket upper bounds, ascending
    std::vector<uint64_t> counts; // one per bound, then one for +Inf; not cumulative
    double sum = 0;
    uint64_t count = 0;
    explicit Histogram(std::vector<double> bounds) : le(std::move(bounds)), counts(le.size() + 1) {}
    void observe(double v) {
        size_t i = 0;
        while (i < le.size() && v > le[i])
            ++i;
        ++counts[i];
        sum += v;
        ++count;
    }
};

// The longest tick of the last WorstTicks to 2 * WorstTicks ticks: two windows, the one filling
// and the one before, so a reader polling once a window sees every tick in one reading or the
// next, and nothing is reset by whoever reads it.
struct Worst {
    double cur = 0, prev = 0;
    uint32_t n = 0;
    void observe(double v) {
        cur = std::max(cur, v);
        if (++n % WorstTicks == 0)
            prev = cur, cur = 0;
    }
    double value() const { return std::max(cur, prev); }
};

// What the process itself looks like to its operator, read by the adapter only when /metrics is
// asked for; zero where the kernel would not say.
struct Procfigs {
    uint64_t rss = 0;    // bytes resident
    uint64_t fds = 0;    // descriptors open
    uint64_t maxfds = 0; // the soft limit on them
    double cpu = 0;      // seconds on a CPU, user and system
};

// Why first requests and connections were refused, as /metrics labels them; Stats::refused is
// keyed by these. "other" stands for any name not listed, so that no count is lost.
inline constexpr std::array<std::string_view, 14> RefusedReasons{
    "per_address",    "deadline", "upgrade_bucket",   "descriptors",    "live_pid",   "no_pid",
    "unknown_pid",    "bad_key",  "bad_proxy_header", "upgrade_shared", "no_free_id", "too_long",
    "wrong_greeting", "other"};

// What /metrics reports; nothing in the game reads it.
struct Stats {
    uint64_t joins = 0;
    uint64_t frames = 0; // roomdata frames queued
    uint64_t bytes = 0;  // all bytes queued to clients
    uint64_t slowdrops = 0;
    uint64_t evictions = 0;                  // players given up to make room for a join
    uint64_t logdropped = 0;                 // log lines dropped because their reader was behind
    uint64_t resumed = 0;                    // players handed to a newcomer because their session went silent
    uint64_t heldalive = 0;                  // held upgrades refused because the player's session answered
    uint64_t upgrades = 0;                   // sessions bound to their player
    uint64_t commands = 0;                   // steering commands applied to a bound player
    uint64_t framesheld = 0;                 // roomdata frames their socket did not take whole in their tick
    uint64_t passed = 0;                     // connections passed to the worker that plays their player
    std::map<std::string, uint64_t> refused; // first requests refused, by reason
    Histogram tickdur{{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2}};
    // Past 0.2 s a tick is a whole interval late, which an alert on the 99th percentile over 0.25 s
    // must tell apart from one merely near it: the bounds above 0.2 came later (see gethistogram).
    Histogram ticklate{{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2, 0.25, 0.5, 1}};
    Worst tickworst;
};

// One process's figures for /metrics as plain numbers, so that one worker may copy its own where
// the others read them.
struct Figures {
    uint32_t worker = 0;
    uint64_t players = 0, sessions = 0, connections = 0, waiting = 0;
    uint64_t joins = 0, upgrades = 0, commands = 0, frames = 0, framesheld = 0, bytes = 0, slowdrops = 0,
             evictions = 0, logdropped = 0, resumed = 0, heldalive = 0, passed = 0;
    std::array<uint64_t, RefusedReasons.size()> refused{};
    std::array<uint64_t, 12> dur{}; // Stats::tickdur's counts
    double dursum = 0;
    uint64_t durcount = 0;
    std::array<uint64_t, 13> late{}; // Stats::ticklate's counts
    double latesum = 0;
    uint64_t latecount = 0;
    double worst = 0;
    bool hasproc = false;
    Procfigs proc;
};

// std::map nodes never move, so Player::connst and campaign may point into the maps.
struct ServerState {
    // Keyed by the adapter's connection key, which grows with every accept, so the tick serves
    // connections in the order they came.
    std::map<uint64_t, ConnState> connst;
    std::map<uint32_t, Room> rooms;
    std::map<uint32_t, Player> players;
    std::vector<Room *> campaign;
    // A join past this many players gives up the one without a session the longest: players are
    // otherwise never removed, and joins alone would grow memory without bound.
    uint64_t maxplayers = MaxPlayers;
    Idle idle;
    Givenup givenup;
    Limits lim; // per-address bounds on waiting connections and failed upgrades
    // Leave out the lines made per player per tick and per steering command, which are nearly all
    // of a busy log's bytes, and keep the events.
    bool quietlog = false;
    // What resume keys are made with: KeySecretBytes from the kernel's random source, drawn by the
    // adapter at start. Empty, no key is given out or accepted, and upgrades meet the buckets as
    // they always did.
    std::string keysecret;
    Stats stats;
    // The adapter's reader of its own process, called for /metrics alone; tests leave it out,
    // and the process' series with it.
    Procfigs (*readproc)() = nullptr;
    // With workers, the adapter's gathering of every worker's figures, ours given fresh: /metrics
    // then shows each worker under its label. Null: the one process's figures, unlabelled.
    std::vector<Figures> (*crewfigures)(const Figures &ours) = nullptr;
};

// The process's one random source. The server seeds it once from the random device; tests seed
// it with a constant so every draw is repeatable.
struct Rng {
    std::mt19937 mtwister;
    std::uniform_int_distribution<uint32_t> dist32{1, 0xFFFFFFFFu}; // never 0: 0 means "none"
};
