#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "consts.h"

struct event;
struct event_base;

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

namespace Connf {
constexpr uint32_t RESET = 0;
constexpr uint32_t FAILED = 1;
constexpr uint32_t DISCONNECTING = 2; // close once all queued output is flushed
constexpr uint32_t WSREQUESTED = 4;
constexpr uint32_t WSACCEPTED = 8; // every further byte is a client frame
} // namespace Connf

struct Player;

struct ConnState {
    uint32_t connf = Connf::RESET;
    uint32_t cpid = 0; // 0: no player bound
    sockaddr address{};
    TimePoint last_active{};
    // The player cpid names, kept beside it because a map lookup per player was the tick's
    // largest cost of its own (a cache miss at every tree level).
    Player *cplayer = nullptr;
    // The socket, and whether the connection's output buffer holds anything, kept here so the
    // tick reaches neither the connection object nor its buffer (two cache misses per player).
    int fd = -1;
    bool queued = false;
    event *reader = nullptr; // the socket's read event, in place of the connection's own
};

struct Block {
    std::set<uint32_t> bpids;
};

struct Room {
    uint32_t rid = 0;
    bool is_closing = false;
    std::vector<uint8_t> rmaze; // row-major: cell (x, y) at x + y * rwidth
    uint32_t rwidth = 0;
    std::vector<Block> rblocks;
};

struct Vec2 {
    int32_t x = 0;
    int32_t y = 0;
};

struct Player {
    uint32_t pid = 0;
    uint32_t prid = 0; // 0 until the first WebSocket session
    uint16_t pxp = 0;
    bool looped = false;
    sockaddr address{};
    Vec2 pos;                    // thousandths of a cell; (0, 0) means not placed yet
    Vec2 vel;                    // thousandths of a cell per second
    ConnState *connst = nullptr; // live session, or null
    TimePoint last_active{};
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

// What /metrics reports; nothing in the game reads it.
struct Stats {
    uint64_t joins = 0;
    uint64_t frames = 0; // roomdata frames queued
    uint64_t bytes = 0;  // all bytes queued to clients
    uint64_t slowdrops = 0;
    std::map<std::string, uint64_t> refused; // first requests refused, by reason
    Histogram tickdur{{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2}};
    Histogram ticklate{{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2}};
};

// std::map nodes never move, so Player::connst and campaign may point into the maps.
struct ServerState {
    event_base *eb = nullptr;
    std::map<uint64_t, ConnState> connst; // keyed by the connection's bufferevent address
    std::map<uint32_t, Room> rooms;
    std::map<uint32_t, Player> players;
    std::vector<Room *> campaign;
    uint32_t desired_dispatch_interval_us = 0;
    TimePoint prev_dispatch_start{}, prev_dispatch_end{};
    TimePoint dispatch_start{}, dispatch_end{};
    // The tick's elapsed time comes from a clock that never steps, so a wall-clock change can
    // neither move players backwards nor throw them across the jump.
    std::chrono::steady_clock::time_point tick_mono{};
    std::chrono::steady_clock::time_point tick_sched{}; // when the current tick was due
    event *tickev = nullptr; // the tick's timer, armed again by each tick; none in tests
    Stats stats;
    // The bound entries of connst, in its order, for the tick to walk as an array: a tree walk
    // costs a cache miss at every node. Rebuilt by the first tick after a bind or an unbind.
    std::vector<std::pair<uint64_t, ConnState *>> ticking;
    bool ticking_stale = true;
    // The bound on the player store, from --max-players; joins are not held to it yet.
    uint64_t maxplayers = MaxPlayers;
};

// The process's one random source. The server seeds it once from the random device; tests seed
// it with a constant so every draw is repeatable.
struct Rng {
    std::mt19937 mtwister;
    std::uniform_int_distribution<uint32_t> dist32{1, 0xFFFFFFFFu}; // never 0: 0 means "none"
};
