#include "net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>

#include <event2/buffer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "consts.h"
#include "frame.h"
#include "roomdata.h"
#include "session.h"

static std::random_device random_dev;
Rng rng{std::mt19937(random_dev())};

// Collects log lines in memory; flushout() hands them to stdout in one write.
class LogBuf : public std::streambuf {
  public:
    // Writes out by itself whenever `flushat` bytes are held; 0: only when told.
    explicit LogBuf(size_t flushat = 0) : flushat(flushat) {}

    void flushout() {
        size_t done = 0;
        while (done < pending.size()) {
            ssize_t n = write(STDOUT_FILENO, pending.data() + done, pending.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // a log nobody can take is lost, never the game
            done += n;
        }
        pending.clear();
    }

    size_t size() const { return pending.size(); }
    std::string_view view() const { return pending; }
    void clear() { pending.clear(); }

  protected:
    int overflow(int c) override {
        if (c != EOF)
            pending += static_cast<char>(c);
        if (flushat && pending.size() >= flushat)
            flushout();
        return c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        pending.append(s, n);
        if (flushat && pending.size() >= flushat)
            flushout();
        return n;
    }

  private:
    size_t flushat;
    std::string pending;
};

static LogBuf logbuf(LogFlushBytes);
static std::ostream logout(&logbuf);
static event *flushev = nullptr;

std::ostream &logstream() {
    return logout;
}

void logflush() {
    logbuf.flushout();
}

static void onlogflush(evutil_socket_t, short, void *) {
    logbuf.flushout();
}

void loginit(event_base *base) {
    flushev = event_new(base, -1, 0, onlogflush, nullptr);
}

void logdone() {
    logflush();
    if (flushev)
        event_free(flushev);
    flushev = nullptr;
}

void logsoon() {
    // Activated behind the callbacks already ready, the flush writes a whole pass of the loop at
    // once (a big pile has gone out by itself already).
    if (flushev)
        event_active(flushev, EV_TIMEOUT, 0);
    else
        logbuf.flushout();
}

static uint64_t connkey(bufferevent *bev) {
    return reinterpret_cast<uintptr_t>(bev);
}
static bufferevent *connbev(uint64_t key) {
    return reinterpret_cast<bufferevent *>(key);
}

static TimePoint now() {
    return std::chrono::system_clock::now();
}

// Queues bytes behind whatever waits on a connection. Writing is enabled only while something
// waits, so an idle connection costs no wake-up; the write callback turns it off again once the
// buffer is empty.
static void enqueue(ConnState &cs, bufferevent *bev, std::string_view bytes) {
    if (!cs.queued) {
        cs.queued = true;
        bufferevent_enable(bev, EV_WRITE);
    }
    bufferevent_write(bev, bytes.data(), bytes.size());
}

// Sends bytes on a connection, counting them for /metrics. While nothing is queued for it they
// go straight to the socket, which saves the loop a poll registration round trip per write;
// whatever the socket does not take, and any error, goes the buffered way, behind what is queued.
static void queue(ConnState &cs, bufferevent *bev, ServerState &sest, std::string_view bytes) {
    sest.stats.bytes += bytes.size();
    if (!cs.queued) {
        ssize_t n = send(cs.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            bytes.remove_prefix(n);
        if (bytes.empty())
            return;
    }
    enqueue(cs, bev, bytes);
}

void disconnect(bufferevent *bev, ServerState &sest) {
    auto it = sest.connst.find(connkey(bev));
    ConnState &cs = it->second;
    cs.connf = Connf::FAILED;
    if (cs.cpid != 0)
        sest.ticking_stale = true;
    unbind(cs, now());
    if (cs.reader)
        event_free(cs.reader);
    bufferevent_free(bev); // closes the socket; queued output is discarded
    sest.connst.erase(it);
}

// A peer that stopped reading would otherwise grow its queue for as long as it stays connected.
// Returns true when the connection was dropped.
static bool dropslow(ConnState &cs, bufferevent *bev, ServerState &sest) {
    if (!cs.queued)
        return false;
    size_t queued = evbuffer_get_length(bufferevent_get_output(bev));
    if (queued <= MaxQueuedOutput)
        return false;
    logstream() << "Dropping a slow reader: " << queued << " bytes queued\n";
    ++sest.stats.slowdrops;
    disconnect(bev, sest);
    return true;
}

// Reads for a connection in place of its buffered reader, which asks the kernel how much is
// waiting (an extra system call) before every read. What comes in lands in the connection's input
// buffer and goes to onsocketread; end of file and errors reach onsocketevent with the bits the
// library would report.
static void onreadable(evutil_socket_t fd, short, void *ptr) {
    auto *bev = static_cast<bufferevent *>(ptr);
    void *sest = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &sest);
    char buf[16384]; // the buffered reader's own limit for one read
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
        if (evbuffer_add(bufferevent_get_input(bev), buf, n) == 0) {
            onsocketread(bev, sest);
        } else {
            errno = ENOMEM; // the one way adding to an unlocked buffer fails
            onsocketevent(bev, BEV_EVENT_READING | BEV_EVENT_ERROR, sest);
        }
    } else if (n == 0) {
        onsocketevent(bev, BEV_EVENT_READING | BEV_EVENT_EOF, sest);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        onsocketevent(bev, BEV_EVENT_READING | BEV_EVENT_ERROR, sest);
    }
}

void onconnect(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int socklen, void *ptr) {
    ServerState &sest = *static_cast<ServerState *>(ptr);
    event_base *base = evconnlistener_get_base(listener);
    bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    event *reader = bev ? event_new(base, fd, EV_READ | EV_PERSIST, onreadable, bev) : nullptr;
    if (!reader || event_add(reader, nullptr) != 0) {
        logstream() << "Could not set up a connection: " << strerror(errno) << "\n";
        if (reader)
            event_free(reader);
        if (bev)
            bufferevent_free(bev);
        else
            close(fd);
        logsoon();
        return;
    }
    ConnState &cs = sest.connst[connkey(bev)];
    cs = ConnState{};
    // Both address families keep the port at the same place, right after the family.
    std::memcpy(&cs.address, address, std::min<size_t>(socklen, sizeof cs.address));
    cs.last_active = now();
    cs.fd = fd;
    cs.reader = reader;
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in *>(&cs.address)->sin_port);
    logstream() << port << " << PORT\n";
    bufferevent_setcb(bev, onsocketread, onsocketwrite, onsocketevent, &sest);
    // The connection keeps its input's tail locked for a reader of its own that never runs here.
    evbuffer_unfreeze(bufferevent_get_input(bev), 0);
    logsoon();
}

void onsocketread(bufferevent *bev, void *ptr) {
    ServerState &sest = *static_cast<ServerState *>(ptr);
    ConnState &cs = sest.connst.at(connkey(bev));
    cs.last_active = now();
    evbuffer *in = bufferevent_get_input(bev);
    for (;;) {
        size_t len = evbuffer_get_length(in);
        if (len == 0)
            break;
        // Requests and frames are parsed in place; both are bounded, so the pullup is too.
        std::string_view data(reinterpret_cast<const char *>(evbuffer_pullup(in, -1)), len);
        Outcome o;
        uint32_t pid = cs.cpid;
        if (cs.connf == Connf::RESET) {
            o = onrequest(sest, cs, data, rng, logstream());
        } else if (cs.connf & Connf::WSACCEPTED) {
            o = onframes(cs, data, now(), logstream());
        } else {
            evbuffer_drain(in, len); // e.g. more bytes after a join reply: nobody asked for them
            break;
        }
        if (cs.cpid != pid) {
            sest.ticking_stale = true;
            if (pid == 0) {
                // Only a session lives long enough for its peer to vanish unnoticed; a join, the
                // page or /metrics is over within one reply, so they skip the system call.
                unsigned deadpeer = DeadPeerMs;
                if (setsockopt(cs.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &deadpeer, sizeof deadpeer) != 0)
                    logstream() << "Could not set TCP_USER_TIMEOUT: " << strerror(errno) << "\n";
            }
        }
        if (!o.out.empty())
            queue(cs, bev, sest, o.out);
        evbuffer_drain(in, o.used); // a request or frame cut by TCP stays for its tail
        if (o.act == Act::DROP) {
            disconnect(bev, sest);
            logsoon();
            return;
        }
        if (o.act == Act::CLOSE) {
            if (!cs.queued) { // the socket took the whole answer
                logstream() << "Disconnecting a socket...\n";
                disconnect(bev, sest);
                logsoon();
                return;
            }
            // The rest of the answer is queued; the write callback closes once it is out.
            event_del(cs.reader);
            evbuffer_drain(in, evbuffer_get_length(in));
            break;
        }
        if (o.act == Act::WAIT)
            break;
    }
    dropslow(cs, bev, sest);
    logsoon();
}

// Called once the output buffer has run empty.
void onsocketwrite(bufferevent *bev, void *ptr) {
    ServerState &sest = *static_cast<ServerState *>(ptr);
    ConnState &cs = sest.connst.at(connkey(bev));
    if (cs.connf & Connf::DISCONNECTING) {
        logstream() << "Disconnecting a socket...\n";
        disconnect(bev, sest);
        logsoon();
        return;
    }
    cs.queued = false;
    bufferevent_disable(bev, EV_WRITE);
}

void onsocketevent(bufferevent *bev, short events, void *ptr) {
    ServerState &sest = *static_cast<ServerState *>(ptr);
    if (events & BEV_EVENT_ERROR)
        perror("Error from bufferevent");
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        logstream() << "Suddenly disconnected: error 0x" << std::hex << events << std::dec << "\n";
        disconnect(bev, sest);
        logsoon();
    }
}

// The tick works in batches: first the game for a batch of players, then their sends. A system
// call may flush the TLB (page-table isolation on hosts without PCID), so every page touched
// after one costs a page walk: the game part has no system call in it, and the sending part reads
// only these packed arrays, like the bare send loop the server is measured against. A batch, not
// the whole tick, so the arrays stay small whatever the number of players.
constexpr size_t TickBatch = 64;

struct TickOut {
    std::string frames;        // the batch's frames, back to back
    uint32_t ends[TickBatch];  // where each player's frame ends in frames
    int fds[TickBatch];        // each player's socket, or -1 when output already waits for it
    LogBuf log;                // the batch's log lines, in the order they were made
    size_t logends[TickBatch]; // where each player's lines end in log
    std::ostream logout{&log};
    std::string msg, output; // one player's roomdata and frame, reused: no allocation per player
};
static TickOut tickout;

static void buildframes(ServerState &sest, double dt, size_t from, size_t to) {
    TickOut &t = tickout;
    t.frames.clear();
    t.log.clear();
    const auto &ticking = sest.ticking;
    for (size_t i = from; i < to; ++i) {
        // The records are scattered over the heap: fetch the next ones while this one is worked.
        if (i + 2 < ticking.size())
            __builtin_prefetch(ticking[i + 2].second);
        if (i + 1 < ticking.size())
            __builtin_prefetch(ticking[i + 1].second->cplayer);
        ConnState &cs = *ticking[i].second;
        Player &player = *cs.cplayer;
        tickplayer(t.msg, player, sest.rooms.at(player.prid), dt, rng, t.logout);
        wstextframe(t.output, t.msg, t.logout);
        ++sest.stats.frames;
        sest.stats.bytes += t.output.size();
        t.frames += t.output;
        t.ends[i - from] = static_cast<uint32_t>(t.frames.size());
        t.fds[i - from] = cs.queued ? -1 : cs.fd;
        t.logends[i - from] = t.log.size();
    }
}

// Sends what buildframes made and hands its log on. A connection whose socket does not take its
// frame queues the rest; should that make it a slow reader, the log is handed on up to this
// player's own lines first, so the drop reads where it happened, as if each player were sent
// right after being moved.
static void sendframes(ServerState &sest, size_t from, size_t to) {
    TickOut &t = tickout;
    std::string_view log = t.log.view();
    size_t logged = 0, start = 0;
    for (size_t k = 0; k < to - from; ++k) {
        std::string_view frame(t.frames.data() + start, t.ends[k] - start);
        start = t.ends[k];
        if (t.fds[k] >= 0) {
            ssize_t n = send(t.fds[k], frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(frame.size()))
                continue;
            if (n > 0)
                frame.remove_prefix(n);
        }
        auto [key, csp] = sest.ticking[from + k];
        bufferevent *bev = connbev(key);
        enqueue(*csp, bev, frame);
        logstream().write(log.data() + logged, t.logends[k] - logged);
        logged = t.logends[k];
        // Dropping erases only this record (and marks the list stale for the next tick).
        dropslow(*csp, bev, sest);
    }
    logstream().write(log.data() + logged, log.size() - logged);
}

void dispatch(evutil_socket_t, short, void *ptr) {
    ServerState &sest = *static_cast<ServerState *>(ptr);
    sest.prev_dispatch_start = sest.dispatch_start;
    sest.prev_dispatch_end = sest.dispatch_end;
    sest.dispatch_start = now();
    auto mono = std::chrono::steady_clock::now();
    double dt = std::chrono::duration_cast<std::chrono::milliseconds>(mono - sest.tick_mono).count() / 1000.0;
    sest.tick_mono = mono;
    // The timer's own schedule: each tick is due one interval after the previous one was due,
    // unless it fell a whole interval behind, when it starts again from now.
    auto interval = std::chrono::microseconds(sest.desired_dispatch_interval_us);
    auto late = std::max(mono - sest.tick_sched, std::chrono::steady_clock::duration::zero());
    sest.stats.ticklate.observe(std::chrono::duration<double>(late).count());
    sest.tick_sched += interval;
    if (sest.tick_sched < mono)
        sest.tick_sched = mono + interval;

    if (sest.ticking_stale) {
        sest.ticking.clear();
        for (auto &[key, cs] : sest.connst)
            if (cs.cpid != 0)
                sest.ticking.emplace_back(key, &cs);
        sest.ticking_stale = false;
    }
    for (size_t from = 0; from < sest.ticking.size(); from += TickBatch) {
        size_t to = std::min(from + TickBatch, sest.ticking.size());
        buildframes(sest, dt, from, to);
        sendframes(sest, from, to);
    }
    sest.dispatch_end = now();
    auto done = std::chrono::steady_clock::now();
    sest.stats.tickdur.observe(std::chrono::duration<double>(done - mono).count());
    if (sest.tickev) {
        // Armed by hand, not persistent: a tick that ran past the next one's due time would make
        // it due at once, and at the tick's priority nothing else would run again.
        auto wait = std::max<std::chrono::steady_clock::duration>(sest.tick_sched - done,
                                                                  std::chrono::microseconds(IoSliceUs));
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        event_base_update_cache_time(sest.eb); // the wait counts from now, not from the pass's start
        event_add(sest.tickev, &tv);
    }
    logsoon();
}

static bool exhausted(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

static void resumelistener(evutil_socket_t, short, void *ptr) {
    evconnlistener_enable(static_cast<evconnlistener *>(ptr));
}

// Out of descriptors, the pending connection stays queued and accept() fails again at once:
// stop listening for a moment so that closing connections can free descriptors.
static void pauselistener(evconnlistener *listener, int err) {
    logstream() << "Out of descriptors accepting (" << err << " " << strerror(err)
                << "); pausing the listener.\n";
    evconnlistener_disable(listener);
    timeval pause{0, AcceptPauseUs};
    event_base_once(evconnlistener_get_base(listener), -1, EV_TIMEOUT, resumelistener, listener, &pause);
    logsoon();
}

void accept_error_cb(evconnlistener *listener, void *) {
    event_base *base = evconnlistener_get_base(listener);
    int err = EVUTIL_SOCKET_ERROR();
    if (exhausted(err))
        return pauselistener(listener, err);
    char line[256];
    snprintf(line, sizeof line, "Got an error %d (%s) on the listener. Shutting down.\n", err, strerror(err));
    logstream() << line;
    logsoon();
    event_base_loopexit(base, nullptr);
}

void accept_error_v6(evconnlistener *listener, void *) {
    int err = EVUTIL_SOCKET_ERROR();
    if (exhausted(err))
        return pauselistener(listener, err);
    logstream() << "Got an error " << err << " (" << strerror(err) << ") on the ipv6 listener. Moving on.\n";
    logsoon();
}

event_base *mkbase() {
    event_config *cfg = event_config_new();
    if (!cfg)
        return nullptr;
    // The default coarse clock lets ticks wander by milliseconds.
    event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    // With thousands of connections ready at once, a pass over them all would hold a due tick
    // back by its whole length: check the timers again after a few milliseconds of callbacks.
    timeval check{0, PassCheckUs};
    event_config_set_max_dispatch_interval(cfg, &check, -1, TickPriority + 1);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    // Two queues: the tick first, then everything else (new events take the middle one, 1).
    if (base)
        event_base_priority_init(base, 2);
    return base;
}

evconnlistener *mklistener(ServerState &sest, const sockaddr *sa, int socklen, unsigned flags) {
    return evconnlistener_new_bind(sest.eb, onconnect, &sest,
                                   LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | flags, ListenBacklog, sa,
                                   socklen);
}
