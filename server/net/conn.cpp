#include "conn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <event2/buffer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame.h"
#include "listen.h"
#include "log.h"
#include "proxy.h"
#include "request.h"
#include "ringread.h"
#include "session.h"
#include "tcpinfo.h"
#include "workers.h"

// How a peer went away, in the bits that the log has always shown for it.
namespace Gone {
constexpr short READING = 0x01;
constexpr short WRITING = 0x02;
constexpr short EOS = 0x10;
constexpr short ERROR = 0x20;
} // namespace Gone

static TimePoint now() {
    return std::chrono::steady_clock::now();
}

// Takes the connection out of the tick's list at once: reads are collected between the tick's
// batches, so a session may end or unbind while the tick has yet to reach its place.
static void untick(Conn &c) {
    Net &net = *c.net;
    net.ticking_stale = true;
    if (c.tickidx < net.ticking.size() && net.ticking[c.tickidx].conn == &c)
        net.ticking[c.tickidx].conn = nullptr;
    c.tickidx = UINT32_MAX;
}

static Conn *findconn(Net &net, uint64_t key) {
    auto it = net.conns.find(key);
    return it == net.conns.end() ? nullptr : &it->second;
}

// Hands a held upgrade back to the core in the loop's next pass, not from here: whoever names it
// is in the middle of its own input or teardown, and the decision may end another connection.
static void wake(Net &net, uint64_t key) {
    Conn *c = key && !net.stopping ? findconn(net, key) : nullptr;
    if (c && c->held)
        event_active(c->probeev, EV_TIMEOUT, 1);
}

void disconnect(Conn &c) {
    Net &net = *c.net;
    ConnState &cs = *c.cs;
    cs.connf = Connf::FAILED;
    if (cs.cpid != 0 || c.tickidx != UINT32_MAX)
        untick(c);
    uint64_t held = unbind(*net.sest, cs, now());
    unwait(net.sest->lim, c.key);
    // The events go before the socket: the poller must never watch a number that is reused.
    event_free(c.reader);
    event_free(c.writer);
    if (c.probeev)
        event_free(c.probeev); // a held upgrade's probe ends with it; the pong, if any, is just read
    evbuffer_free(c.out);      // queued output is discarded
    readforget(c);
    close(c.fd);
    net.sest->connst.erase(c.key);
    net.conns.erase(c.key);
    wake(net, held); // its player is free: the upgrade waiting for it binds
    if (net.stopping && net.conns.empty())
        event_base_loopexit(net.eb, nullptr);
}

static void ongone(Conn &c, short what) {
    if (what & Gone::ERROR)
        perror("Error from bufferevent");
    logstream() << "Suddenly disconnected: error 0x" << std::hex << what << std::dec << "\n";
    disconnect(c);
    logsoon();
}

void enqueue(Conn &c, std::string_view bytes) {
    if (!c.queued) {
        c.queued = true;
        event_add(c.writer, nullptr);
    }
    evbuffer_add(c.out, bytes.data(), bytes.size());
}

void queue(Conn &c, std::string_view bytes) {
    c.net->sest->stats.bytes += bytes.size();
    if (!c.queued) {
        ssize_t n = send(c.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            bytes.remove_prefix(n);
        if (bytes.empty())
            return;
    }
    enqueue(c, bytes);
}

bool dropslow(Conn &c) {
    if (!c.queued)
        return false;
    size_t queued = evbuffer_get_length(c.out);
    if (queued <= MaxQueuedOutput)
        return false;
    logstream() << "Dropping a slow reader: " << queued << " bytes queued\n";
    ++c.net->sest->stats.slowdrops;
    disconnect(c);
    return true;
}

// The conversation is over once the answer is out.
static void onsocketwrite(Conn &c) {
    if (c.closing && !c.net->stopping) {
        logstream() << "Disconnecting a socket...\n";
        disconnect(c);
        logsoon();
        return;
    }
    // Stopping, closing now could reset what the peer has yet to read: say we are done, and let
    // its end of the stream, or the stop's grace period, end the connection.
    if (c.closing)
        shutdown(c.fd, SHUT_WR);
    c.queued = false;
    event_del(c.writer);
}

static void onwritable(evutil_socket_t, short, void *ptr) {
    Conn &c = *static_cast<Conn *>(ptr);
    if (evbuffer_write(c.out, c.fd) < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return ongone(c, Gone::WRITING | Gone::ERROR);
    if (evbuffer_get_length(c.out) == 0)
        onsocketwrite(c);
}

static void refusal(Net &net, Source src, int reason, TimePoint t, std::string_view why);
static constexpr std::string_view Crowded = "Refusing a connection: too many wait for a first request from ";

// The PROXY header named the player: its port is logged as a direct connection's is at accept,
// and it counts against its own address from now on. False once the connection is gone, refused
// because that address has too many connections waiting already.
static bool addressed(Conn &c) {
    logstream() << c.cs->address.port << " << PORT\n";
    Source src = sourceof(c.cs->address);
    TimePoint t = now();
    if (readmit(c.net->sest->lim, c.key, src, t))
        return true;
    refusal(*c.net, src, Refuse::CROWDED, t, Crowded);
    disconnect(c);
    return false;
}

static void onprobe(evutil_socket_t, short, void *ptr);

// The core holds the upgrade while its player's session is pinged; the reader stays, so a
// newcomer that leaves meanwhile is noticed. False once the connection is gone.
static bool hold(Conn &c, const Outcome &o) {
    Net &net = *c.net;
    if (!c.probeev && !(c.probeev = evtimer_new(net.eb, onprobe, &c))) {
        logstream() << "Could not hold an upgrade: no timer\n";
        disconnect(c);
        return false;
    }
    c.held = true;
    // Behind whatever the session has queued: a live peer that reads slowly answers late, not never.
    if (Conn *old = o.probe ? findconn(net, o.probe) : nullptr)
        queue(*old, wsping());
    timeval tv = tvof(std::max(std::chrono::ceil<Micros>(o.until - now()), Micros(0)));
    event_add(c.probeev, &tv);
    return true;
}

// Hands `data` to the core until it waits for more bytes, acting on each outcome. `used` counts
// what the core took. Returns false once the connection is gone.
static bool onsocketread(Conn &c, std::string_view data, size_t &used) {
    Net &net = *c.net;
    while (used < data.size()) {
        // A request for a player another worker plays is that worker's to answer, whole.
        // A connection another worker passed on is ours to answer.
        if (net.workers > 1 && c.cs->connf == Connf::RESET && c.home == NoHome) {
            Judged j = judgereq(data.substr(used));
            // An upgrade its source's buckets refuse is refused here, where they are counted.
            if (int to = ownerof(j, net.workers);
                to >= 0 && uint32_t(to) != net.self && pastbuckets(*net.sest, *c.cs, j, now())) {
                passconn(c, uint32_t(to), data.substr(used));
                return false;
            }
            // The whole machine's figures: the others' are fetched first, and the request waits.
            if (!net.answering && j.req == Req::METRICS) {
                askfigures(c);
                return true;
            }
        }
        Outcome o = oninput(*net.sest, *c.cs, data.substr(used), now(), rng, logstream());
        if (o.charged && c.home != NoHome)
            tellcharged(c, static_cast<uint16_t>(judgereq(data.substr(used)).pid & 0xFFFF));
        used += o.used; // a request or frame cut by TCP stays for its tail
        if (o.act == Act::HOLD)
            return hold(c, o);
        if (c.held) {
            c.held = false;
            event_add(c.reader, nullptr); // reads stopped at the bound while held go on
        }
        wake(net, o.wake);
        if (Conn *old = o.dead ? findconn(net, o.dead) : nullptr)
            disconnect(*old); // its peer is gone: nothing said to it would arrive
        if (o.chg == Chg::ADDRESSED && !addressed(c))
            return false;
        if (o.chg == Chg::BOUND)
            net.ticking_stale = true;
        if (o.chg == Chg::UNBOUND)
            untick(c);
        if (o.chg == Chg::BOUND || o.act == Act::CLOSE)
            unwait(net.sest->lim, c.key); // its first request was served
        if (o.chg == Chg::BOUND) {
            // Only a session lives long enough for its peer to vanish unnoticed; a join, the
            // page or /metrics is over within one reply, so they skip the system call.
            unsigned deadpeer = DeadPeerMs;
            if (setsockopt(c.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &deadpeer, sizeof deadpeer) != 0)
                logstream() << "Could not set TCP_USER_TIMEOUT: " << strerror(errno) << "\n";
            int sndbuf = SessionSendBuffer;
            if (setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0)
                logstream() << "Could not set SO_SNDBUF: " << strerror(errno) << "\n";
            readbyring(c); // from here on it sends commands, read in bulk
        }
        if (!o.out.empty())
            queue(c, o.out);
        if (o.act == Act::DROP) {
            disconnect(c);
            return false;
        }
        if (o.act == Act::CLOSE) {
            if (!c.queued) { // the socket took the whole answer
                logstream() << "Disconnecting a socket...\n";
                disconnect(c);
                return false;
            }
            // The rest of the answer is queued; the write side closes once it is out, and
            // nothing the peer sends meanwhile is read.
            c.closing = true;
            event_del(c.reader);
            used = data.size();
            return true;
        }
        if (o.act == Act::WAIT)
            break;
    }
    return true;
}

void onreceived(Conn &c, const char *buf, ssize_t n) {
    if (c.closing && !c.net->stopping)
        return; // its answer is on the way out, and whatever the peer says now is not read
    if (c.held && n > 0) {
        // Kept for the core's decision. A client says nothing before its 101, so a request's
        // worth is plenty; past it the bytes wait in the socket.
        c.in.append(buf, n);
        if (c.in.size() >= MaxRequest)
            event_del(c.reader);
        return;
    }
    if (n == 0 && c.net->stopping && c.closing) {
        disconnect(c); // the peer's answer to our close: the end we waited for, nothing to report
        return;
    }
    if (n == 0)
        return ongone(c, Gone::READING | Gone::EOS);
    if (n < 0) {
        errno = static_cast<int>(-n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ongone(c, Gone::READING | Gone::ERROR);
        return;
    }
    size_t used = 0;
    if (c.in.empty()) {
        // The usual case: whole frames in one read are used straight from the read's buffer.
        std::string_view data(buf, n);
        if (!onsocketread(c, data, used))
            return logsoon();
        c.in.assign(data.substr(used));
    } else {
        c.in.append(buf, n);
        if (!onsocketread(c, c.in, used))
            return logsoon();
        c.in.erase(0, used);
    }
    dropslow(c);
    logsoon();
}

void replay(Conn &c) {
    size_t used = 0;
    if (!onsocketread(c, c.in, used))
        return logsoon();
    c.in.erase(0, used);
    if (!c.closing && !c.held)
        event_add(c.reader, nullptr);
    dropslow(c);
    logsoon();
}

// What the kernel says of a probed session's peer: when it last acknowledged our bytes, and
// whether the link loses ours. Nothing (the epoch) where nobody can say: behind a
// proxy, whose own kernel acknowledges in the player's place, or on a socket that is not TCP.
static void readacks(const Net &net, int fd, ConnState &cs, TimePoint t) {
    cs.cackat = {};
    cs.clossy = false;
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return; // the peer is gone: the session's own teardown says so
    Addr a = addrof(reinterpret_cast<const sockaddr *>(&peer));
    if (a.family == 0 || isproxy(net.proxies, a))
        return;
    Tcpstate ts;
    if (!tcpstate(fd, ts)) {
        logstream() << "Could not read TCP_INFO of a probed session: " << strerror(errno) << "\n";
        return;
    }
    cs.cackat = t - std::chrono::milliseconds(ts.sinceack);
    // Retransmitting now, or 1 segment in LossyShare or more over its life: the link loses.
    cs.clossy = ts.resending || uint64_t{ts.retrans} * LossyShare >= ts.segsout;
}

// The held upgrade's probe ran its time, or the session it waits on answered or ended.
static void onprobe(evutil_socket_t, short, void *ptr) {
    Conn &c = *static_cast<Conn *>(ptr);
    Net &net = *c.net;
    // The kernel's latest word on the session's peer, read just before the core decides.
    auto it = c.held ? net.sest->players.find(c.cs->cheld) : net.sest->players.end();
    if (it != net.sest->players.end() && it->second.connst)
        if (Conn *s = findconn(net, it->second.connst->ckey))
            readacks(net, s->fd, *s->cs, now());
    size_t used = 0;
    if (c.held && onsocketread(c, c.in, used))
        c.in.erase(0, used);
    logsoon();
}

// Whether the loop reads the socket: not while its answer goes out, the ring reads it, it waits
// for the other workers' figures, or a held upgrade has a request's worth kept.
static bool loopreads(const Conn &c) {
    return !c.closing && !c.ringread && !c.asking && !(c.held && c.in.size() >= MaxRequest);
}

static void onreadable(evutil_socket_t fd, short, void *ptr) {
    Conn &c = *static_cast<Conn *>(ptr);
    // The largest read a client needs: a request is at most MaxRequest bytes, a frame about
    // MaxFramePayload, and commands come a few bytes at a time.
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
        // The ring's share of a tick, in bytes: past it the rest waits in the socket.
        if ((readthistick(c) += static_cast<uint32_t>(n)) >= ReadShareBytes) {
            event_del(c.reader);
            c.net->throttled.push_back(c.key);
        }
    }
    onreceived(c, buf, n < 0 ? -errno : n); // may end the connection: nothing of it is touched after
}

void unthrottle(Net &net) {
    for (uint64_t key : net.throttled)
        if (auto it = net.conns.find(key); it != net.conns.end()) {
            Conn &c = it->second;
            if (loopreads(c))
                event_add(c.reader, nullptr);
        }
    net.throttled.clear();
    readshare(net);
}

// Arms the deadline timer for the connection that has waited longest, if any waits.
static void armdeadline(Net &net, TimePoint t) {
    std::optional<TimePoint> next = nextexpiry(net.sest->lim);
    if (!next)
        return;
    timeval tv = tvof(std::max(std::chrono::ceil<Micros>(*next - t), Micros(0)));
    event_add(net.deadlineev, &tv);
}

// Logs a refusal of `src` for `reason`, at most once a second per address and reason, and counts
// it for /metrics.
static void refusal(Net &net, Source src, int reason, TimePoint t, std::string_view why) {
    ServerState &sest = *net.sest;
    ++sest.stats.refused[std::string(RefuseLabel[reason])];
    Logverdict v = throttle(sest.lim, src, reason, t);
    if (v.log)
        logstream() << why << sourcetext(src) << notlogged(v.suppressed) << "\n";
}

void ondeadline(evutil_socket_t, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    TimePoint t = now();
    for (uint64_t key : expired(net.sest->lim, t)) {
        auto it = net.conns.find(key);
        if (it == net.conns.end())
            continue;
        refusal(net, sourceof(it->second.cs->address), Refuse::DEADLINE, t,
                "Closing a connection that sent no request within 10 s: ");
        disconnect(it->second);
    }
    armdeadline(net, t);
    logsoon();
}

void onquiet(evutil_socket_t, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    for (const Unlogged &o : unlogged(net.sest->lim, now()))
        logstream() << "Refusals of " << sourcetext(o.src) << " for " << RefuseLabel[o.reason]
                    << " have stopped" << notlogged(o.count) << "\n";
    logsoon();
}

bool closeoldestwaiting(Net &net) {
    std::optional<uint64_t> key = oldestwaiting(net.sest->lim);
    auto it = key ? net.conns.find(*key) : net.conns.end();
    if (it == net.conns.end())
        return false;
    // Under a flood every accept displaces a waiter: one line a second says so, with a count.
    TimePoint t = now();
    if (t - net.roomlogged >= std::chrono::milliseconds(RefusalLogMs)) {
        logstream()
            << "Out of descriptors: closing the connection waiting longest for its first request, from "
            << sourcetext(sourceof(it->second.cs->address)) << notlogged(net.roomsilent) << "\n";
        net.roomlogged = t;
        net.roomsilent = 0;
    } else {
        ++net.roomsilent;
    }
    ++net.sest->stats.refused["descriptors"];
    disconnect(it->second);
    return true;
}

Conn *addconn(Net &net, int fd, const Addr &address, bool passed) {
    uint64_t key = net.nextkey++;
    TimePoint t = now();
    Source src = sourceof(address);
    // The proxy's own address carries every player: it is not counted, the one its header names is.
    bool proxied = !passed && isproxy(net.proxies, address);
    if (proxied)
        admitproxied(net.sest->lim, key, t);
    else if (!admit(net.sest->lim, key, src, t)) {
        // One address holds at most its share of the descriptors with connections that say nothing.
        refusal(net, src, Refuse::CROWDED, t, Crowded);
        close(fd);
        logsoon();
        return nullptr;
    }
    if (!event_pending(net.deadlineev, EV_TIMEOUT, nullptr))
        armdeadline(net, t);
    // Every reply is one small write that the client waits for, and a tick's frame must not wait
    // for the acknowledgement of the one before: over a round trip longer than a tick, Nagle's
    // rule would send the frames in pairs. A passed socket has it from the worker that accepted it.
    int one = 1;
    if (!passed && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        logstream() << "Could not set TCP_NODELAY: " << strerror(errno) << "\n";
    Conn &c = net.conns[key];
    c.key = key;
    c.fd = fd;
    c.net = &net;
    c.reader = event_new(net.eb, fd, EV_READ | EV_PERSIST, onreadable, &c);
    c.writer = event_new(net.eb, fd, EV_WRITE | EV_PERSIST, onwritable, &c);
    c.out = evbuffer_new();
    // A passed connection's bytes are read already: it is watched once they are answered, if
    // it still needs to be.
    if (!c.reader || !c.writer || !c.out || (!passed && event_add(c.reader, nullptr) != 0)) {
        logstream() << "Could not set up a connection: " << strerror(errno) << "\n";
        if (c.reader)
            event_free(c.reader);
        if (c.writer)
            event_free(c.writer);
        if (c.out)
            evbuffer_free(c.out);
        close(fd);
        net.conns.erase(key);
        unwait(net.sest->lim, key);
        logsoon();
        return nullptr;
    }
    ConnState &cs = net.sest->connst[key];
    cs.address = address;
    cs.ckey = key;
    c.cs = &cs;
    if (proxied)
        cs.connf = Connf::PROXYHDR; // its port is logged once the header has named the player's
    else if (!passed)
        logstream() << address.port << " << PORT\n";
    logsoon();
    return &c;
}

void onpassed(Net &net, int fd, const Addr &address, uint16_t home, const char *buf, size_t n) {
    Conn *c = addconn(net, fd, address, true);
    if (!c)
        return;
    uint64_t key = c->key;
    c->home = home;
    onreceived(*c, buf, static_cast<ssize_t>(n));
    // Most are a join or the page, answered and closed above: the poller never hears of them.
    auto it = net.conns.find(key);
    if (it == net.conns.end())
        return;
    if (loopreads(it->second))
        event_add(it->second.reader, nullptr);
}

Conn *adoptconn(Net &net, int fd, Moved &m) {
    Conn &c = net.conns[m.key];
    c.key = m.key;
    c.fd = fd;
    c.net = &net;
    c.cs = &net.sest->connst.at(m.key);
    c.reader = event_new(net.eb, fd, EV_READ | EV_PERSIST, onreadable, &c);
    c.writer = event_new(net.eb, fd, EV_WRITE | EV_PERSIST, onwritable, &c);
    c.out = evbuffer_new();
    if (m.held)
        c.probeev = evtimer_new(net.eb, onprobe, &c);
    if (!c.reader || !c.writer || !c.out || (m.held && !c.probeev)) {
        logstream() << "Could not set up a connection taken over: " << strerror(errno) << "\n";
        // The teardown frees what there is; it needs both events, which cost no descriptor.
        if (!c.reader)
            c.reader = event_new(net.eb, -1, 0, onreadable, &c);
        if (!c.writer)
            c.writer = event_new(net.eb, -1, 0, onwritable, &c);
        if (!c.out)
            c.out = evbuffer_new();
        if (c.reader && c.writer && c.out) {
            disconnect(c);
        } else { // out of memory altogether: the player keeps its place, and the socket goes
            close(fd);
            net.sest->connst.erase(m.key);
            net.conns.erase(m.key);
        }
        return nullptr;
    }
    c.in = std::move(m.in);
    c.closing = m.closing;
    // A closing connection with nothing left to send ends at its first writable moment.
    if (!m.out.empty() || c.closing) {
        evbuffer_add(c.out, m.out.data(), m.out.size());
        c.queued = true;
        event_add(c.writer, nullptr);
    }
    if (m.held) {
        c.held = true;
        TimePoint until = c.cs->cheldat + std::chrono::milliseconds(ProbeMs);
        timeval tv = tvof(std::max(std::chrono::ceil<Micros>(until - now()), Micros(0)));
        event_add(c.probeev, &tv);
    }
    // A session is read once the takeover is done (readsessions), by the ring where it can be.
    if (c.cs->cpid != 0)
        net.ticking_stale = true;
    else if (!c.closing && !(c.held && c.in.size() >= MaxRequest))
        event_add(c.reader, nullptr);
    if (!event_pending(net.deadlineev, EV_TIMEOUT, nullptr))
        armdeadline(net, now());
    return &c;
}
