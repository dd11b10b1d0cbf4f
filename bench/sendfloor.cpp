// The system-call floor of the tick: N loopback TCP connections and, every 200 ms, one bare 71-byte
// send() on each, and between ticks the reads of the players' commands, nothing else. The bench
// samples this process's CPU time the way it samples the server's, so the server's cost per
// player-tick reads as a multiple of the kernel's own.
//
// usage: sendfloor N [--uring] [--cmd-rate R] [--send-cpu C] [--sink-cpu C]
//
// With --uring the same sends go through io_uring, UringBatch to one io_uring_enter, as the server
// batches its tick: the floor of a process that pays one kernel entry per batch, not per send.
//
// The sending side is this process; a forked child is the sink, which opens the connections, reads
// and discards everything, and sends each connection R commands a second (default 1), as the bots
// do. The sender reads them as the server does on the same path: without --uring, one recv() per
// readable socket per epoll wake-up; with it, a multishot receive per socket on a second ring,
// collected every few milliseconds. --cmd-rate 0 sends and reads none: the tick alone.
//
// Prints "ready N" once every connection is up, and "sends K failed F reads B" (totals so far, B
// in bytes, always between two ticks) on each SIGUSR1. Runs until SIGTERM or SIGINT.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The server's tick, and the size of a typical roomdata frame on the wire (a 2-byte header and 69
// bytes of payload), so one send here stands for one player-tick there.
constexpr long TickNs = 200'000'000;
constexpr size_t FrameBytes = 71;
// The server's tick batch (TickBatch in the server's constants).
constexpr unsigned UringBatch = 256;

// A bot's command: a masked text frame of one letter, 7 bytes on the wire.
constexpr size_t CmdBytes = 7;
// The bots' default: one command per player per second.
constexpr double CmdRate = 1;
// Commands go out on mazebot's step (StepMs), each step a round-robin share of the budget, so they
// reach the sender spread as the server sees the bots' commands.
constexpr long long StepNs = 10'000'000;
// As mazebot's SteerCatchUpS: after a stall the sink resumes at its rate instead of sending the
// whole stall's commands at once.
constexpr double CatchUpS = 0.1;
// The bench keeps the sender stopped outside its own windows. A sink that kept sending would pile
// commands up in its sockets and busy its core while the server is measured, as the bots, stopped
// with the server, do not; so it goes quiet once no tick has reached it for five ticks.
constexpr long long QuietNs = 1'000'000'000;
// What the server's loop reads from one readable socket at a time.
constexpr size_t RecvBytes = 16384;
// libevent's epoll backend grows its event array up to this many.
constexpr int EpollEvents = 4096;
// The server's ring reads (ReadDrainMs, ReadBuffers, ReadBufferBytes, ReadCompletions).
constexpr long long DrainNs = 5'000'000;
constexpr unsigned RxBuffers = 4096;
constexpr size_t RxBufferBytes = 128;
constexpr unsigned RxCompletions = 4096;

static volatile sig_atomic_t wantcount = 0, wantstop = 0;

static void onusr1(int) {
    wantcount = 1;
}
static void onstop(int) {
    wantstop = 1;
}

[[noreturn]] static void die(const char *what) {
    fprintf(stderr, "sendfloor: %s: %s\n", what, strerror(errno));
    exit(1);
}

static long long nowns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// A wait in whole milliseconds, as epoll takes it, rounded up so it never wakes early.
static int msuntil(long long t) {
    long long d = t - nowns();
    return d <= 0 ? 0 : static_cast<int>((d + 999'999) / 1'000'000);
}

static void pin(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        die("sched_setaffinity");
}

// Opens the connections one at a time, blocking: on loopback the handshake completes inside
// connect(), and the parent accepting all along keeps the backlog from ever overflowing.
[[noreturn]] static void sink(int port, long n, int cpu, double rate) {
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the sender
    // The sender's handlers came across the fork; the sink just dies when told.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGUSR1, SIG_IGN);
    pin(cpu);
    int ep = epoll_create1(0);
    if (ep < 0)
        die("epoll_create1");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> fds;
    fds.reserve(n);
    for (long i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            die("sink socket");
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            die("sink connect");
        fcntl(fd, F_SETFL, O_NONBLOCK);
        // As mazebot does. On loopback the kernel stamps a segment on arrival in the sender's own
        // system call, so without this the floor would skip a cost the server pays.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // As mazebot does too: each command leaves at once, not held back to share a segment.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
            die("epoll_ctl");
    }
    // One mask will do: nobody here unmasks it.
    static const uint8_t cmd[CmdBytes] = {0x81, 0x81, 0x5a, 0x13, 0xc4, 0x7e, 'u' ^ 0x5a};
    std::vector<epoll_event> evs(1024);
    char buf[65536];
    double budget = 0;
    size_t cursor = 0;
    long long tstep = nowns(), tin = tstep;
    for (;;) {
        bool live = rate > 0 && nowns() - tin < QuietNs;
        int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), live ? msuntil(tstep + StepNs) : -1);
        if (k < 0 && errno != EINTR)
            die("epoll_wait");
        bool got = false;
        for (int i = 0; i < k; ++i) {
            ssize_t r = read(evs[i].data.fd, buf, sizeof buf);
            if (r == 0)
                _exit(0); // the sender is gone
            got |= r > 0;
        }
        long long now = nowns();
        if (got)
            tin = now;
        if (rate <= 0 || now - tstep < StepNs)
            continue;
        double dt = std::min(static_cast<double>(now - tstep) / 1e9, CatchUpS);
        tstep = now;
        budget = now - tin < QuietNs ? budget + static_cast<double>(n) * rate * dt : 0;
        // Round robin, as mazebot steers: each connection at the rate asked, none twice in a row.
        for (; budget >= 1; budget -= 1) {
            send(fds[cursor], cmd, sizeof cmd, MSG_DONTWAIT | MSG_NOSIGNAL); // full: the sender stopped
            cursor = cursor + 1 < fds.size() ? cursor + 1 : 0;
        }
    }
}

// The server's ring reads, bare: one multishot receive per socket, taking its buffers from a pool
// the kernel shares, and the ring's completions finished only when the sender asks.
struct Rx {
    io_uring ring{};
    io_uring_buf_ring *bufs = nullptr;
    char *mem = nullptr;
    std::vector<unsigned> stopped; // sockets whose receive ended and must be made again
};

static io_uring_sqe *getsqe(io_uring &ring) {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring);
    if (!sqe) { // full of receives not yet submitted: submit them, and there is room again
        io_uring_submit(&ring);
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

static void armread(Rx &rx, int fd, unsigned i) {
    io_uring_sqe *sqe = getsqe(rx.ring);
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    io_uring_sqe_set_data64(sqe, i);
}

static void mkrx(Rx &rx, const std::vector<int> &fds) {
    io_uring_params p{};
    // The server's flags: an arriving command interrupts nothing, and a collection finishes hundreds
    // of receives in one kernel entry, or none when the ring's flags say nothing waits.
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG |
              IORING_SETUP_CQSIZE;
    p.cq_entries = RxCompletions;
    if (int r = io_uring_queue_init_params(UringBatch, &rx.ring, &p); r < 0) {
        errno = -r;
        die("io_uring_queue_init_params");
    }
    size_t ringbytes = RxBuffers * sizeof(io_uring_buf);
    void *bufs = mmap(nullptr, ringbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *mem =
        mmap(nullptr, RxBuffers * RxBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bufs == MAP_FAILED || mem == MAP_FAILED)
        die("mmap");
    rx.bufs = static_cast<io_uring_buf_ring *>(bufs);
    rx.mem = static_cast<char *>(mem);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(rx.bufs);
    reg.ring_entries = RxBuffers;
    reg.bgid = 0;
    if (int r = io_uring_register_buf_ring(&rx.ring, &reg, 0); r != 0) {
        errno = -r;
        die("io_uring_register_buf_ring");
    }
    io_uring_buf_ring_init(rx.bufs);
    for (unsigned bid = 0; bid < RxBuffers; ++bid)
        io_uring_buf_ring_add(rx.bufs, rx.mem + bid * RxBufferBytes, RxBufferBytes, bid,
                              io_uring_buf_ring_mask(RxBuffers), static_cast<int>(bid));
    io_uring_buf_ring_advance(rx.bufs, RxBuffers);
    for (unsigned i = 0; i < fds.size(); ++i)
        armread(rx, fds[i], i);
    if (int r = io_uring_submit(&rx.ring); r < 0) {
        errno = -r;
        die("io_uring_submit");
    }
}

// Everything that has arrived, as the server's collection takes it: the kernel is entered only when
// the ring's flags say it holds receives to finish or completions that did not fit, and receives
// that stopped (the pool ran dry, or the socket was empty when one was made again) are made again
// once this collection's buffers are back, which brings what waited in their sockets.
static void collect(Rx &rx, const std::vector<int> &fds, unsigned long long &bytes) {
    unsigned mask = io_uring_buf_ring_mask(RxBuffers);
    for (;;) {
        for (;;) {
            if (IO_URING_READ_ONCE(*rx.ring.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW))
                io_uring_get_events(&rx.ring);
            unsigned head, seen = 0;
            int given = 0;
            io_uring_cqe *cqe;
            io_uring_for_each_cqe(&rx.ring, head, cqe) {
                ++seen;
                int res = cqe->res;
                if (res > 0)
                    bytes += static_cast<unsigned>(res);
                if (cqe->flags & IORING_CQE_F_BUFFER) {
                    unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
                    io_uring_buf_ring_add(rx.bufs, rx.mem + bid * RxBufferBytes, RxBufferBytes, bid, mask,
                                          given++);
                }
                // The end of the stream or a real error leaves nothing to read.
                if (!(cqe->flags & IORING_CQE_F_MORE) &&
                    (res > 0 || res == -ENOBUFS || res == -EAGAIN || res == -EINTR))
                    rx.stopped.push_back(static_cast<unsigned>(cqe->user_data));
            }
            if (!seen)
                break;
            io_uring_cq_advance(&rx.ring, seen);
            io_uring_buf_ring_advance(rx.bufs, given);
        }
        if (rx.stopped.empty())
            return;
        for (unsigned i : rx.stopped)
            armread(rx, fds[i], i);
        rx.stopped.clear();
        io_uring_submit(&rx.ring);
    }
}

// One tick's sends through the ring, a batch per kernel entry; every send is reaped before the next
// batch, as the server does.
static void sendring(io_uring &ring, const std::vector<int> &fds, const char *frame,
                     unsigned long long &sends, unsigned long long &failed) {
    for (size_t from = 0; from < fds.size(); from += UringBatch) {
        size_t to = std::min(fds.size(), from + UringBatch);
        for (size_t i = from; i < to; ++i) {
            io_uring_sqe *sqe = io_uring_get_sqe(&ring);
            io_uring_prep_send(sqe, fds[i], frame, FrameBytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        size_t pending = to - from;
        int r = io_uring_submit(&ring);
        while (pending) {
            unsigned head, seen = 0;
            io_uring_cqe *cqe;
            io_uring_for_each_cqe(&ring, head, cqe) {
                ++seen;
                if (cqe->res == static_cast<int>(FrameBytes))
                    ++sends;
                else
                    ++failed;
            }
            io_uring_cq_advance(&ring, seen);
            pending -= seen;
            if (pending && (r = io_uring_submit_and_wait(&ring, 1)) < 0 && r != -EINTR) {
                errno = -r;
                die("io_uring_submit_and_wait");
            }
        }
    }
}

static long arg(int argc, char **argv, int &i) {
    if (i + 1 >= argc) {
        fprintf(stderr, "sendfloor: %s needs a value\n", argv[i]);
        exit(2);
    }
    return strtol(argv[++i], nullptr, 10);
}

static double argd(int argc, char **argv, int &i) {
    if (i + 1 >= argc) {
        fprintf(stderr, "sendfloor: %s needs a value\n", argv[i]);
        exit(2);
    }
    return strtod(argv[++i], nullptr);
}

int main(int argc, char **argv) {
    long n = 0;
    int sendcpu = -1, sinkcpu = -1;
    bool uring = false;
    double rate = CmdRate;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--uring")
            uring = true;
        else if (a == "--cmd-rate")
            rate = argd(argc, argv, i);
        else if (a == "--send-cpu")
            sendcpu = static_cast<int>(arg(argc, argv, i));
        else if (a == "--sink-cpu")
            sinkcpu = static_cast<int>(arg(argc, argv, i));
        else
            n = strtol(argv[i], nullptr, 10);
    }
    if (n <= 0 || !(rate >= 0)) {
        fprintf(stderr, "usage: sendfloor N [--uring] [--cmd-rate R] [--send-cpu C] [--sink-cpu C]\n");
        return 2;
    }
    // Each side holds N sockets; the soft limit is often far below the hard one.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0)
        die("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0: the floor needs no fixed port, so it can run beside anything.
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(lfd, SOMAXCONN) != 0)
        die("bind/listen");
    socklen_t sl = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &sl);

    struct sigaction sa {};
    sa.sa_handler = onstop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // No SA_RESTART: the signal must cut the tick's sleep short so the count comes back at once.
    sa.sa_handler = onusr1;
    sigaction(SIGUSR1, &sa, nullptr);

    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        close(lfd);
        sink(ntohs(sin.sin_port), n, sinkcpu, rate);
    }
    pin(sendcpu);
    std::vector<int> fds;
    fds.reserve(n);
    while (static_cast<long>(fds.size()) < n && !wantstop) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            die("accept");
        }
        fds.push_back(fd);
    }
    close(lfd);
    printf("ready %ld\n", n);
    fflush(stdout);

    io_uring ring{};
    if (uring) {
        int r = io_uring_queue_init(UringBatch, &ring, 0);
        if (r < 0) {
            errno = -r;
            die("io_uring_queue_init");
        }
    }
    bool reads = rate > 0;
    Rx rx;
    int ep = -1;
    std::vector<epoll_event> evs;
    if (reads && uring)
        mkrx(rx, fds);
    else if (reads) {
        // Level-triggered, as libevent watches the server's sockets.
        if ((ep = epoll_create1(0)) < 0)
            die("epoll_create1");
        for (int fd : fds) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
                die("epoll_ctl");
        }
        evs.resize(EpollEvents);
    }
    static char buf[RecvBytes];
    char frame[FrameBytes];
    memset(frame, 'x', sizeof frame);
    unsigned long long sends = 0, failed = 0, bytes = 0;
    long long next = nowns(), drain = next;
    while (!wantstop) {
        if (wantcount) {
            wantcount = 0;
            printf("sends %llu failed %llu reads %llu\n", sends, failed, bytes);
            fflush(stdout);
        }
        if (reads && !uring) {
            // The server's loop: the tick's timer bounds the wait, and each readable socket gets one
            // recv() per wake-up, however much it holds.
            if (nowns() < next) {
                int k = epoll_wait(ep, evs.data(), EpollEvents, msuntil(next));
                if (k < 0 && errno != EINTR)
                    die("epoll_wait");
                for (int i = 0; i < k; ++i) {
                    int fd = evs[i].data.fd;
                    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (r > 0)
                        bytes += static_cast<unsigned long long>(r);
                    else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); // else ready forever, at the end of it
                }
                continue;
            }
        } else {
            long long wake = reads ? std::min(next, drain) : next;
            timespec at{wake / 1'000'000'000, wake % 1'000'000'000};
            int e = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            if (e == EINTR)
                continue;
            if (reads) {
                // Also right before each tick, as the server collects: every command in by now counts.
                collect(rx, fds, bytes);
                drain = nowns() + DrainNs;
                if (wake < next)
                    continue;
            }
        }
        if (uring)
            sendring(ring, fds, frame, sends, failed);
        else
            for (int fd : fds) {
                if (send(fd, frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(sizeof frame))
                    ++sends;
                else
                    ++failed;
            }
        // Like the server's timer: a tick that overran whole intervals skips them rather than bunching.
        next += TickNs;
        long long behind = nowns() - next;
        if (behind > 0)
            next += (behind / TickNs + 1) * TickNs;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
