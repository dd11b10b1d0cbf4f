#include "tick.h"

#include <cerrno>
#include <cstring>

#include <sys/timerfd.h>
#include <unistd.h>

#include "conn.h"
#include "frame.h"
#include "log.h"
#include "ring.h"
#include "ringread.h"
#include "roomdata.h"

// The tick works in batches: first the game for a batch of players, then their sends. A system
// call may flush the TLB (page-table isolation on hosts without PCID), so every page touched
// after one costs a page walk: the game part has no system call in it, and the sending part reads
// only these packed arrays, like the bare send loop the server is measured against. A batch, not
// the whole tick, so the arrays stay small whatever the number of players.
struct TickOut {
    std::string frames;        // the batch's frames, back to back
    uint32_t at[TickBatch];    // each frame's player, as its place in Net::ticking
    uint32_t ends[TickBatch];  // where each player's frame ends in frames
    int fds[TickBatch];        // each player's socket, or -1 when output already waits for it
    uint32_t took[TickBatch];  // how much of each frame its socket took
    LogBuf log;                // the batch's log lines, in the order they were made
    size_t logends[TickBatch]; // where each player's lines end in log
    std::ostream logout{&log};
    std::string msg, output; // one player's roomdata and frame, reused: no allocation per player
};
static TickOut tickout;
// A quiet log's per-tick lines go here: a stream without a buffer drops every write at once.
static std::ostream nolog(nullptr);

// Builds the frames of the players at [from, to) of the list; a place emptied since the list was
// made (its session ended or unbound by a collection between batches) is skipped. Returns how many
// frames it made.
static size_t buildframes(Net &net, double dt, size_t from, size_t to) {
    TickOut &t = tickout;
    ServerState &sest = *net.sest;
    t.frames.clear();
    t.log.clear();
    const std::vector<Tickee> &ticking = net.ticking;
    std::ostream &log = sest.quietlog ? nolog : t.logout;
    size_t k = 0;
    for (size_t i = from; i < to; ++i) {
        // The records are scattered over the heap: fetch the next ones while this one is worked.
        if (i + 2 < ticking.size() && ticking[i + 2].conn)
            __builtin_prefetch(ticking[i + 2].conn);
        if (i + 1 < ticking.size())
            __builtin_prefetch(ticking[i + 1].player);
        if (!ticking[i].conn)
            continue;
        Conn &c = *ticking[i].conn;
        Player &player = *ticking[i].player;
        tickplayer(t.msg, player, sest.rooms.at(player.prid), dt, rng, log);
        wstextframe(t.output, t.msg, log);
        ++sest.stats.frames;
        sest.stats.bytes += t.output.size();
        t.frames += t.output;
        t.at[k] = static_cast<uint32_t>(i);
        t.ends[k] = static_cast<uint32_t>(t.frames.size());
        t.fds[k] = c.queued ? -1 : c.fd;
        t.logends[k] = t.log.size();
        ++k;
    }
    return k;
}

// Sends what buildframes made and hands its log on. A connection whose socket does not take its
// frame queues the rest; should that make it a slow reader, the log is handed on up to this
// player's own lines first, so the drop reads where it happened, as if each player were sent
// right after being moved.
static void sendframes(Net &net, size_t n) {
    TickOut &t = tickout;
    sendbatch(net, t.frames, t.ends, t.fds, t.took, n);
    std::string_view log = t.log.view();
    size_t logged = 0, start = 0;
    for (size_t k = 0; k < n; ++k) {
        std::string_view frame(t.frames.data() + start, t.ends[k] - start);
        start = t.ends[k];
        if (t.took[k] == frame.size())
            continue;
        frame.remove_prefix(t.took[k]);
        ++net.sest->stats.framesheld;
        Conn &c = *net.ticking[t.at[k]].conn;
        enqueue(c, frame);
        logstream().write(log.data() + logged, t.logends[k] - logged);
        logged = t.logends[k];
        dropslow(c); // empties its place in the list, which this tick does not visit again
    }
    logstream().write(log.data() + logged, log.size() - logged);
}

// Reads what has arrived, starts the tick's clock and makes its list of players.
static void tickbegin(Net &net) {
    ++net.ticks;
    unthrottle(net);
    readdrain(net); // every command that has arrived counts in this tick
    Tickstart ts = tickstart(net.clock, std::chrono::steady_clock::now(), Micros(TickUs));
    net.sest->stats.ticklate.observe(ts.late);
    net.tickdt = ts.dt;
    net.tickat = 0;
    if (net.ticking_stale) {
        net.ticking.clear();
        for (auto &[key, c] : net.conns)
            if (c.cs->cpid != 0) {
                c.tickidx = static_cast<uint32_t>(net.ticking.size());
                net.ticking.push_back({&c, c.cs->cplayer});
            }
        net.ticking_stale = false;
    }
}

// The tick's next batch of players. True while players remain.
static bool tickbatch(Net &net) {
    size_t from = net.tickat, to = std::min(from + TickBatch, net.ticking.size());
    if (from < to)
        sendframes(net, buildframes(net, net.tickdt, from, to));
    net.tickat = to;
    return to < net.ticking.size();
}

void tick(Net &net) {
    tickbegin(net);
    while (tickbatch(net)) {
    }
    logsoon();
}

static void ontickbatch(evutil_socket_t fd, short what, void *ptr);

// Sets the tick's timer to go off `wait` after `from`, on the clock the schedule is kept in.
static void armtick(Net &net, Mono from, Micros wait) {
    auto due = std::chrono::duration_cast<std::chrono::nanoseconds>((from + wait).time_since_epoch());
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(due.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(due.count() % 1000000000);
    if (timerfd_settime(net.tickfd, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
        logstream() << "Could not arm the tick's timer: " << strerror(errno) << "\n";
}

bool tickstartup(Net &net) {
    // steady_clock is CLOCK_MONOTONIC, so the timer and the schedule share one clock.
    net.tickfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (net.tickfd < 0) {
        logstream() << "Could not make the tick's timer: " << strerror(errno) << ". Exiting.\n";
        return false;
    }
    net.tickev = event_new(net.eb, net.tickfd, EV_READ | EV_PERSIST, dispatch, &net);
    net.tickbatchev = evtimer_new(net.eb, ontickbatch, &net);
    if (!net.tickev || !net.tickbatchev || event_priority_set(net.tickev, TickPriority) != 0 ||
        event_add(net.tickev, nullptr) != 0) {
        logstream() << "Could not watch the tick's timer. Exiting.\n";
        return false;
    }
    armtick(net, std::chrono::steady_clock::now(), Micros(TickUs));
    return true;
}

void tickshutdown(Net &net) {
    if (net.tickev)
        event_free(net.tickev);
    if (net.tickbatchev)
        event_free(net.tickbatchev);
    net.tickev = net.tickbatchev = nullptr;
    if (net.tickfd >= 0)
        close(net.tickfd);
    net.tickfd = -1;
}

// The rest of a tick, a batch at a time, behind whatever the loop found ready meanwhile: a tick
// of many players lasts a good part of its interval, and a command that arrives in it still
// reaches its player's frame in this tick when that player's batch is yet to come.
static void ontickbatch(evutil_socket_t, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    bool more = tickbatch(net);
    logsoon();
    if (more) {
        // A zero timeout, not an activation: due timers run after the loop has polled the sockets,
        // so the reads that came in meanwhile go first.
        timeval now{0, 0};
        event_add(net.tickbatchev, &now);
        return;
    }
    Mono done = std::chrono::steady_clock::now();
    double took = std::chrono::duration<double>(done - net.tickbegan).count();
    net.sest->stats.tickdur.observe(took);
    net.sest->stats.tickworst.observe(took);
    // Armed by hand, not periodic: a tick that ran past the next one's due time would make it
    // due at once, and at the tick's priority nothing else would run again.
    armtick(net, done, tickwait(net.clock, done, Micros(IoSliceUs)));
    if (net.aftertick)
        event_active(net.aftertick, EV_TIMEOUT, 1);
}

void dispatch(evutil_socket_t fd, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    uint64_t expirations;
    if (read(fd, &expirations, sizeof expirations) < 0 && errno == EAGAIN)
        return; // not due after all: the loop saw a readiness already consumed
    net.tickbegan = std::chrono::steady_clock::now();
    tickbegin(net);
    ontickbatch(-1, 0, &net);
}

void tickfinish(Net &net) {
    while (net.tickbatchev && event_pending(net.tickbatchev, EV_TIMEOUT, nullptr)) {
        event_del(net.tickbatchev);
        ontickbatch(-1, 0, &net);
    }
}

void tickrearm(Net &net) {
    Mono now = std::chrono::steady_clock::now();
    armtick(net, now, tickwait(net.clock, now, Micros(IoSliceUs)));
}
