// The system-call floor of the tick: N loopback TCP connections and, every 200 ms, one bare 71-byte
// send() on each, nothing else. The bench samples this process's CPU time the way it samples the
// server's, so the server's cost per player-tick reads as a multiple of the kernel's own.
//
// usage: sendfloor N [--uring] [--send-cpu C] [--sink-cpu C]
//
// With --uring the same sends go through io_uring, UringBatch to one io_uring_enter, as the server
// batches its tick: the floor of a process that pays one kernel entry per batch, not per send.
//
// The sending side is this process; a forked child is the sink, which opens the connections and
// reads and discards everything. Prints "ready N" once every connection is up, and "sends K failed F"
// (totals so far, always between two ticks) on each SIGUSR1. Runs until SIGTERM or SIGINT.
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
#include <sched.h>
#include <sys/epoll.h>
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
[[noreturn]] static void sink(int port, long n, int cpu) {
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
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
            die("epoll_ctl");
    }
    std::vector<epoll_event> evs(1024);
    char buf[65536];
    for (;;) {
        int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
        if (k < 0 && errno != EINTR)
            die("epoll_wait");
        for (int i = 0; i < k; ++i)
            if (read(evs[i].data.fd, buf, sizeof buf) == 0)
                _exit(0); // the sender is gone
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

int main(int argc, char **argv) {
    long n = 0;
    int sendcpu = -1, sinkcpu = -1;
    bool uring = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--uring")
            uring = true;
        else if (a == "--send-cpu")
            sendcpu = static_cast<int>(arg(argc, argv, i));
        else if (a == "--sink-cpu")
            sinkcpu = static_cast<int>(arg(argc, argv, i));
        else
            n = strtol(argv[i], nullptr, 10);
    }
    if (n <= 0) {
        fprintf(stderr, "usage: sendfloor N [--uring] [--send-cpu C] [--sink-cpu C]\n");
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
        sink(ntohs(sin.sin_port), n, sinkcpu);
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
    char frame[FrameBytes];
    memset(frame, 'x', sizeof frame);
    unsigned long long sends = 0, failed = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!wantstop) {
        if (wantcount) {
            wantcount = 0;
            printf("sends %llu failed %llu\n", sends, failed);
            fflush(stdout);
        }
        int e = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (e == EINTR)
            continue;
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
        next.tv_nsec += TickNs;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long behind = (now.tv_sec - next.tv_sec) * 1'000'000'000LL + (now.tv_nsec - next.tv_nsec);
        if (behind > 0)
            next.tv_nsec += (behind / TickNs + 1) * TickNs;
        next.tv_sec += next.tv_nsec / 1'000'000'000;
        next.tv_nsec %= 1'000'000'000;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
