#include "ringread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <liburing.h>
#include <sys/mman.h>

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

static bool arm(Rx &rx, const Conn &c) {
    io_uring_sqe *sqe = getsqe(rx);
    if (!sqe)
        return false;
    io_uring_prep_recv_multishot(sqe, c.fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = BufGroup;
    io_uring_sqe_set_data64(sqe, c.key);
    return true;
}

static void armdrain(Rx &rx, unsigned ms) {
    rx.period = ms;
    timeval after = tvof(std::chrono::milliseconds(ms));
    event_add(rx.drainev, &after);
}

// Sessions that say nothing do not need the loop awake 200 times a second: each collection that
// finds nothing waits twice as long for the next, up to ReadDrainIdleMs, and the first that
// finds something goes back to ReadDrainMs.
static void ondrain(evutil_socket_t, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    size_t got = readdrain(net);
    if (Rx *rx = net.rx; rx && rx->readers > 0)
        armdrain(*rx, got ? ReadDrainMs : std::min(rx->period * 2, ReadDrainIdleMs));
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
static Rx *mkrx(Net &net, unsigned nbufs, const char *&why) {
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
        why = strerror(-r);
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
        why = strerror(errno);
        freerx(rx);
        return nullptr;
    }
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(rx->bufs);
    reg.ring_entries = nbufs;
    reg.bgid = BufGroup;
    if ((r = io_uring_register_buf_ring(&rx->ring, &reg, 0)) != 0) {
        why = strerror(-r);
        freerx(rx);
        return nullptr;
    }
    io_uring_buf_ring_init(rx->bufs);
    for (unsigned bid = 0; bid < nbufs; ++bid)
        giveback(*rx, bid);
    rx->drainev = evtimer_new(net.eb, ondrain, &net);
    if (!rx->drainev) {
        why = "no timer";
        freerx(rx);
        return nullptr;
    }
    return rx;
}

void readstart(Net &net, unsigned buffers) {
    const char *why = nullptr;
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
    if (!arm(*rx, c) || io_uring_submit(&rx->ring) < 0)
        return; // the loop keeps reading it
    event_del(c.reader);
    c.ringread = true;
    if (rx->readers++ == 0)
        armdrain(*rx, ReadDrainMs);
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

size_t readdrain(Net &net) {
    Rx *rx = net.rx;
    size_t got = 0, handed = 0;
    if (!rx)
        return got;
    unsigned ringflags = IO_URING_READ_ONCE(*rx->ring.sq.kflags);
    if (ringflags & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW))
        io_uring_get_events(&rx->ring); // every receive that came due since the last collection
    io_uring_cqe *cqe;
    // A flood (thousands of pings a collection, each answered) must not hold up the tick: a
    // collection hands on at most ReadDrainBatch receives, and the rest go in the next pass of the
    // loop, after a tick that has come due meanwhile.
    while (io_uring_peek_cqe(&rx->ring, &cqe) == 0) {
        if (handed == ReadDrainBatch) {
            event_active(rx->drainev, EV_TIMEOUT, 1);
            break;
        }
        uint64_t key = cqe->user_data;
        int res = cqe->res;
        unsigned flags = cqe->flags;
        io_uring_cqe_seen(&rx->ring, cqe); // a connection's teardown may add completions meanwhile
        if (key & CancelTag)
            continue;
        bool hasbuf = flags & IORING_CQE_F_BUFFER;
        unsigned bid = flags >> IORING_CQE_BUFFER_SHIFT;
        auto it = net.conns.find(key);
        if (it != net.conns.end() && it->second.ringread) {
            // A receive stops at the end of the stream, on an error, or when the pool or the
            // completion queue ran dry; only the last two leave the socket worth reading again.
            if (res == -ENOBUFS || (res > 0 && !(flags & IORING_CQE_F_MORE)))
                rx->rearm.push_back(key);
            ++got;
            if (res != -ENOBUFS)
                onreceived(it->second, hasbuf ? rx->mem + size_t{bid} * ReadBufferBytes : nullptr, res);
        }
        if (hasbuf)
            giveback(*rx, bid);
        ++handed;
    }
    // Made again only now, with every buffer of this collection back in the pool.
    for (uint64_t key : rx->rearm) {
        auto it = net.conns.find(key);
        if (it != net.conns.end() && it->second.ringread && !arm(*rx, it->second))
            logstream() << "Could not read a session through io_uring again\n";
    }
    if (!rx->rearm.empty())
        io_uring_submit(&rx->ring);
    rx->rearm.clear();
    return got;
}
