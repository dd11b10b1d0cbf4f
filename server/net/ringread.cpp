#include "ringread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <liburing.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn.h"
#include "log.h"
#include "ring.h"

// The one buffer group the receives take their buffers from.
constexpr int BufGroup = 0;

struct Rx {
    io_uring ring;
    io_uring_buf_ring *bufs = nullptr; // the pool's ring of free buffers, shared with the kernel
    char *mem = nullptr;               // `nbufs` buffers of ReadBufferBytes each
    unsigned nbufs = 0;
    event *drainev = nullptr; // collects while any session reads here, every `period` ms
    unsigned period = ReadDrainMs;
    size_t readers = 0;          // sessions reading through the ring
    std::vector<uint64_t> rearm; // keys whose receive stopped and must be made again
    std::vector<uint64_t> later; // keys that had their share: made again by the next tick's collection
    bool quiet = false;          // quiesced: receives that stop stay stopped
    bool capped = false;         // the kernel ends a receive at a session's share in bytes
};

static size_t bufringbytes(const Rx &rx) {
    return rx.nbufs * sizeof(io_uring_buf);
}

static void giveback(Rx &rx, unsigned bid) {
    io_uring_buf_ring_add(rx.bufs, rx.mem + size_t{bid} * ReadBufferBytes, ReadBufferBytes, bid,
                          io_uring_buf_ring_mask(rx.nbufs), 0);
    io_uring_buf_ring_advance(rx.bufs, 1);
}

static io_uring_sqe *getsqe(Rx &rx) {
    io_uring_sqe *sqe = io_uring_get_sqe(&rx.ring);
    if (!sqe) { // full of receives not yet submitted: submit them, and there is room again
        io_uring_submit(&rx.ring);
        sqe = io_uring_get_sqe(&rx.ring);
    }
    return sqe;
}

static void prepmultishot(io_uring_sqe *sqe, int fd, bool capped) {
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = BufGroup;
    // A kernel that finishes a flooder's receives in one go, into every free buffer before our
    // cancel at its share reaches it, hands a tick several shares; this cap ends the receive at
    // one share's bytes in the kernel itself.
    // (The field newer headers call optlen; these call it file_index.)
    if (capped)
        sqe->file_index = ReadShareBytes;
}

static void prepread(io_uring_sqe *sqe, const Conn &c) {
    prepmultishot(sqe, c.fd, c.net->rx->capped);
    io_uring_sqe_set_data64(sqe, c.key);
}

// Whether this kernel takes a cap on a receive's bytes: an older one refuses the receive at once.
// A byte and the end of the stream wait in a socket, so the receive ends by itself either way.
static bool probecap(Rx &rx) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    bool capped = false;
    if (write(sv[1], "x", 1) == 1 && shutdown(sv[1], SHUT_WR) == 0) {
        io_uring_sqe *sqe = io_uring_get_sqe(&rx.ring);
        prepmultishot(sqe, sv[0], true);
        io_uring_sqe_set_data64(sqe, CancelTag);
        bool ended = false;
        capped = true;
        for (int k = 0; k < 4 && !ended; ++k) {
            __kernel_timespec wait{0, 50 * 1000 * 1000};
            io_uring_cqe *cqe;
            io_uring_submit_and_wait_timeout(&rx.ring, &cqe, 1, &wait, nullptr);
            while (io_uring_peek_cqe(&rx.ring, &cqe) == 0) {
                if (cqe->res < 0)
                    capped = false;
                if (cqe->flags & IORING_CQE_F_BUFFER)
                    giveback(rx, cqe->flags >> IORING_CQE_BUFFER_SHIFT);
                ended = ended || !(cqe->flags & IORING_CQE_F_MORE);
                io_uring_cqe_seen(&rx.ring, cqe);
            }
        }
        capped = capped && ended;
    }
    close(sv[0]);
    close(sv[1]);
    return capped;
}

static bool arm(Rx &rx, Conn &c) {
    io_uring_sqe *sqe = getsqe(rx);
    if (!sqe)
        return false;
    prepread(sqe, c);
    c.rxstate = Rxs::ARMED;
    return true;
}

static void armdrain(Rx &rx, unsigned ms) {
    rx.period = ms;
    timeval after = tvof(std::chrono::milliseconds(ms));
    event_add(rx.drainev, &after);
}

// The next collection in the next pass of the loop. Whoever arms the timer must not do so while
// this is pending: event_add with a timeout takes an activation back.
static void drainsoon(Rx &rx) {
    event_active(rx.drainev, EV_TIMEOUT, 1);
}

// Sessions that say nothing do not need the loop awake 200 times a second: each collection that
// finds nothing waits twice as long for the next, up to ReadDrainIdleMs, and the first that
// finds something goes back to ReadDrainMs. One cut short at its bound has already asked for the
// next pass of the loop instead.
static void ondrain(evutil_socket_t, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    Collected got = readdrain(net);
    if (Rx *rx = net.rx; rx && rx->readers > 0 && !got.paused)
        armdrain(*rx, got.receives ? ReadDrainMs : std::min(rx->period * 2, ReadDrainIdleMs));
    logsoon();
}

static void freerx(Rx *rx) {
    if (rx->drainev)
        event_free(rx->drainev);
    io_uring_queue_exit(&rx->ring); // calls back any receive still standing
    if (rx->bufs)
        munmap(rx->bufs, bufringbytes(*rx));
    if (rx->mem)
        munmap(rx->mem, rx->nbufs * ReadBufferBytes);
    delete rx;
}

// Null when the kernel lacks what the ring needs; `why` then says what.
static Rx *mkrx(Net &net, unsigned nbufs, std::string &why) {
    Rx *rx = new Rx;
    rx->nbufs = nbufs;
    io_uring_params p{};
    // One thread uses the ring, and the kernel finishes its receives only when asked to: an
    // arriving command then interrupts nothing, and a collection finishes hundreds at once. The
    // kernel flags the ring when it holds any, so a collection with nothing to do costs no call.
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG |
              IORING_SETUP_CQSIZE;
    p.cq_entries = ReadCompletions;
    int r = io_uring_queue_init_params(TickBatch, &rx->ring, &p);
    if (r < 0) {
        why = std::string("setting up a ring: ") + strerror(-r);
        delete rx;
        return nullptr;
    }
    // Anonymous memory: page-aligned, as the shared ring must be, and the buffers cost memory only
    // once a receive has used them.
    void *bufs = mmap(nullptr, bufringbytes(*rx), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *mem =
        mmap(nullptr, nbufs * ReadBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    rx->bufs = bufs == MAP_FAILED ? nullptr : static_cast<io_uring_buf_ring *>(bufs);
    rx->mem = mem == MAP_FAILED ? nullptr : static_cast<char *>(mem);
    if (!rx->bufs || !rx->mem) {
        why = std::string("mapping its buffers: ") + strerror(errno);
        freerx(rx);
        return nullptr;
    }
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(rx->bufs);
    reg.ring_entries = nbufs;
    reg.bgid = BufGroup;
    if ((r = io_uring_register_buf_ring(&rx->ring, &reg, 0)) != 0) {
        why = std::string("registering its buffers: ") + strerror(-r);
        freerx(rx);
        return nullptr;
    }
    io_uring_buf_ring_init(rx->bufs);
    for (unsigned bid = 0; bid < nbufs; ++bid)
        giveback(*rx, bid);
    // A seccomp profile may allow setting a ring up and still forbid entering it: every receive
    // would then fail to start, so find out here, once.
    io_uring_sqe *nop = io_uring_get_sqe(&rx->ring);
    io_uring_prep_nop(nop);
    io_uring_sqe_set_data64(nop, CancelTag);
    if ((r = io_uring_submit_and_wait(&rx->ring, 1)) < 0) {
        why = std::string("entering it: ") + strerror(-r);
        freerx(rx);
        return nullptr;
    }
    io_uring_cqe *cqe;
    if (io_uring_peek_cqe(&rx->ring, &cqe) == 0)
        io_uring_cqe_seen(&rx->ring, cqe);
    rx->capped = probecap(*rx);
    rx->drainev = evtimer_new(net.eb, ondrain, &net);
    if (!rx->drainev) {
        why = "no timer";
        freerx(rx);
        return nullptr;
    }
    return rx;
}

void readstart(Net &net, unsigned buffers) {
    std::string why;
    net.rx = mkrx(net, buffers, why);
    if (net.rx)
        logstream() << "Reading sessions through io_uring\n";
    else
        logstream() << "Reading sessions with recv(): io_uring cannot (" << why << ")\n";
}

void readstop(Net &net) {
    if (net.rx)
        freerx(net.rx);
    net.rx = nullptr;
}

void readbyring(Conn &c) {
    Rx *rx = c.net->rx;
    if (!rx || c.ringread)
        return;
    io_uring_sqe *sqe = getsqe(*rx);
    if (!sqe)
        return; // the loop keeps reading it
    prepread(sqe, c);
    if (int r = io_uring_submit(&rx->ring); r < 0) {
        // Left in the ring, the receive would start with some later submission while the loop
        // also reads the socket, and the two would split the session's bytes between them.
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, CancelTag);
        logstream() << "Reading a session with recv(): io_uring would not take its receive (" << strerror(-r)
                    << ")\n";
        return;
    }
    event_del(c.reader);
    c.ringread = true;
    c.rxstate = Rxs::ARMED;
    c.rxgot = 0; // the request's bytes, counted by the loop, are not the session's receives
    if (rx->readers++ == 0)
        armdrain(*rx, ReadDrainMs);
}

void readsessions(Net &net) {
    Rx *rx = net.rx;
    size_t armed = 0;
    for (auto &[key, c] : net.conns) {
        if (c.cs->cpid == 0 || c.ringread)
            continue;
        io_uring_sqe *sqe = rx ? getsqe(*rx) : nullptr;
        if (!sqe) {
            event_add(c.reader, nullptr);
            continue;
        }
        prepread(sqe, c);
        c.ringread = true;
        c.rxstate = Rxs::ARMED;
        c.rxgot = 0;
        ++armed;
    }
    if (armed == 0)
        return;
    // Whatever did not go in now goes in with the next submission: nobody else reads them.
    if (int r = io_uring_submit(&rx->ring); r < 0)
        logstream() << "Could not start the sessions' receives at once (" << strerror(-r)
                    << "): they start with the next collection\n";
    if (rx->readers == 0)
        armdrain(*rx, ReadDrainMs);
    rx->readers += armed;
}

void readforget(Conn &c) {
    Rx *rx = c.net->rx;
    if (!c.ringread)
        return;
    c.ringread = false;
    if (io_uring_sqe *sqe = getsqe(*rx)) {
        io_uring_prep_cancel64(sqe, c.key, 0);
        io_uring_sqe_set_data64(sqe, CancelTag | c.key);
    }
    // The receive holds the socket open until the kernel has finished calling it back, which it
    // does only when asked: ask now, so that the close that follows sends the peer its FIN.
    io_uring_submit_and_get_events(&rx->ring);
    if (--rx->readers == 0)
        event_del(rx->drainev);
}

// Makes again the receives of `keys` that stopped, for sessions still read here. True when any was.
static bool rearm(Net &net, std::vector<uint64_t> &keys) {
    Rx &rx = *net.rx;
    bool any = false;
    for (uint64_t key : keys) {
        auto it = net.conns.find(key);
        if (it == net.conns.end() || !it->second.ringread)
            continue;
        if (arm(rx, it->second))
            any = true;
        else
            logstream() << "Could not read a session through io_uring again\n";
    }
    keys.clear();
    if (any)
        io_uring_submit(&rx.ring); // a socket with data waiting fills buffers right here
    return any;
}

// One finished receive of a session still read here: hands its bytes on, and says what becomes of
// the receive. A multishot receive goes on until it is called back, or the pool, the completion
// queue or the socket stops it; only the end of the stream and a real error leave nothing to read.
static void received(Net &net, Conn &c, int res, unsigned flags, const char *buf) {
    Rx &rx = *net.rx;
    bool more = flags & IORING_CQE_F_MORE;
    bool full = ++readthistick(c) >= ReadConnShare;
    if (full && more && c.rxstate == Rxs::ARMED) {
        // A session that has had its share waits for the next tick, so one that floods can keep
        // neither a collection nor the process busy. The cancel goes in now: peeking runs the
        // kernel's deferred receives but submits nothing, and until the kernel has the cancel
        // the flood's receives keep finishing.
        if (io_uring_sqe *sqe = getsqe(rx)) {
            io_uring_prep_cancel64(sqe, c.key, 0);
            io_uring_sqe_set_data64(sqe, CancelTag | c.key);
            c.rxstate = Rxs::PAUSING;
            io_uring_submit(&rx.ring);
        }
    }
    bool stopped = !more && (res > 0 || res == -ENOBUFS || res == -EAGAIN || res == -EINTR ||
                             (res == -ECANCELED && c.rxstate == Rxs::PAUSING));
    if (stopped) {
        bool wait = full || c.rxstate == Rxs::PAUSING;
        c.rxstate = Rxs::STOPPED;
        (wait ? rx.later : rx.rearm).push_back(c.key);
    }
    if (res > 0 || (res <= 0 && !stopped))
        onreceived(c, buf, res); // may end the connection: nothing of it is touched after
}

// Hands each finished receive waiting in the completion queue to `each` (a session still read
// here, the receive's result and flags, and its bytes or null), then gives its buffer back. The
// completion is marked seen first: a connection's teardown may add completions meanwhile.
// `more` says whether to take another; what it leaves stays queued, in order, for the next call.
template <class Each, class More> static void collect(Net &net, Each each, More more) {
    Rx &rx = *net.rx;
    io_uring_cqe *cqe;
    while (more() && io_uring_peek_cqe(&rx.ring, &cqe) == 0) {
        uint64_t key = cqe->user_data;
        int res = cqe->res;
        unsigned flags = cqe->flags;
        io_uring_cqe_seen(&rx.ring, cqe);
        if (key & CancelTag)
            continue;
        bool hasbuf = flags & IORING_CQE_F_BUFFER;
        unsigned bid = flags >> IORING_CQE_BUFFER_SHIFT;
        auto it = net.conns.find(key);
        if (it != net.conns.end() && it->second.ringread)
            each(it->second, res, flags, hasbuf ? rx.mem + size_t{bid} * ReadBufferBytes : nullptr);
        if (hasbuf)
            giveback(rx, bid);
    }
}

Collected readdrain(Net &net) {
    Collected got;
    Rx *rx = net.rx;
    if (!rx)
        return got;
    // Everything that has arrived: peeking enters the kernel whenever it holds receives not yet
    // finished, and the receives made again bring what waited in their sockets. Each session
    // hands on at most ReadConnShare receives a tick, and the whole collection at most
    // ReadCollectMax or ReadCollectMs, however many sessions flood and however slow their
    // commands are to apply: whatever is left waits, queued in order, for the loop's next pass.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadCollectMs);
    bool cut = false;
    auto more = [&] {
        if (got.receives >= ReadCollectMax ||
            (got.receives % 64 == 63 && std::chrono::steady_clock::now() >= until))
            cut = true;
        return !cut;
    };
    do {
        collect(
            net,
            [&](Conn &c, int res, unsigned flags, const char *buf) {
                ++got.receives;
                received(net, c, res, flags, buf);
            },
            more);
        // Made again only now, with every buffer of this collection back in the pool.
    } while (!cut && rearm(net, rx->rearm));
    got.paused = cut;
    if (got.paused && rx->readers > 0)
        drainsoon(*rx);
    return got;
}

bool readquiesce(Net &net, unsigned ms) {
    Rx *rx = net.rx;
    if (!rx)
        return true;
    event_del(rx->drainev);
    readdrain(net);
    rx->quiet = true; // nothing stopped from here on is made again
    // A cancel for each session. (One matching any request would do, where the kernel has it,
    // but it searches from the start for every match: at 12,000 sessions the reads took 2.7 s to
    // stop that way, and 41 to 115 ms one by one.)
    for (auto &[key, c] : net.conns)
        if (c.ringread && c.rxstate == Rxs::ARMED)
            if (io_uring_sqe *sqe = getsqe(*rx)) {
                io_uring_prep_cancel64(sqe, key, 0);
                io_uring_sqe_set_data64(sqe, CancelTag | key);
                sqe->flags |= IOSQE_CQE_SKIP_SUCCESS; // the receive's own end says it is done
                c.rxstate = Rxs::PAUSING;
            }
    auto standing = [&net] {
        for (const auto &[key, c] : net.conns)
            if (c.ringread && c.rxstate != Rxs::STOPPED)
                return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool done;
    while (!(done = !standing()) && std::chrono::steady_clock::now() < until) {
        __kernel_timespec wait{0, 10 * 1000 * 1000};
        io_uring_cqe *cqe;
        io_uring_submit_and_wait_timeout(&rx->ring, &cqe, 1, &wait, nullptr);
        collect(
            net,
            [](Conn &c, int res, unsigned flags, const char *buf) {
                if (!(flags & IORING_CQE_F_MORE))
                    c.rxstate = Rxs::STOPPED; // whatever ended it, no receive of it stands
                // Bytes, the end of the stream and real errors go on as ever; a receive merely
                // stopped (called back, or short of buffers) leaves its bytes in the socket.
                bool stopped = res == -ECANCELED || res == -ENOBUFS || res == -EAGAIN || res == -EINTR;
                if (!stopped)
                    onreceived(c, buf, res);
            },
            [] { return true; }); // bounded by the cancels, all in, and by `ms`
    }
    rx->later.clear();
    rx->rearm.clear();
    return done;
}

void readshare(Net &net) {
    if (net.rx)
        rearm(net, net.rx->later);
}

void readresume(Net &net) {
    Rx *rx = net.rx;
    if (!rx || !rx->quiet)
        return;
    rx->quiet = false;
    std::vector<uint64_t> keys;
    for (const auto &[key, c] : net.conns)
        if (c.ringread && c.rxstate == Rxs::STOPPED)
            keys.push_back(key);
    rearm(net, keys);
    if (rx->readers > 0)
        armdrain(*rx, ReadDrainMs);
}
