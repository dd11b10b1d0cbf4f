#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conn.h"
#include "listen.h"
#include "log.h"
#include "metrics.h"
#include "net.h"
#include "notify.h"
#include "persist.h"
#include "reload.h"
#include "session.h"
#include "tick.h"

// A worker's figures where every worker reads them. Its writer alone changes `seq`: odd while it
// copies, so a reader that saw it odd, or changed across its own copy, reads again.
struct Slot {
    std::atomic<uint32_t> seq{0};
    std::atomic<pid_t> pid{0}; // 0: nobody serves there now (the first process clears it at a death)
    Figures figs;
};

uint32_t crewsize(uint32_t asked) {
    if (asked != WorkersAuto)
        return asked;
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    return static_cast<uint32_t>(std::clamp(n, 1, static_cast<int>(MaxWorkers)));
}

// The kernel's choice among a group's sockets, by the connection's source: the IPv4 address, or
// the first 48 bits of the IPv6 one, hashed and taken mod the group's size. Classic BPF reads the
// network header at negative offsets; what it returns indexes the group in the order its sockets
// were bound.
static bool steer(int fd, bool v6, uint32_t n, std::string &why) {
    constexpr uint32_t Mix1 = 0x9E3779B1, Mix2 = 0x85EBCA77;
    std::vector<sock_filter> prog;
    if (!v6) {
        prog = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12), // source address
            BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, Mix1),
        };
    } else {
        prog = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 8), // source, bits 0-31
            BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, Mix1),
            BPF_STMT(BPF_MISC | BPF_TAX, 0),
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12), // bits 32-47
            BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, Mix2),
            BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
        };
    }
    // The multiply leaves its best-mixed bits at the top.
    prog.push_back(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16));
    prog.push_back(BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n));
    prog.push_back(BPF_STMT(BPF_RET | BPF_A, 0));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) == 0)
        return true;
    why = std::string("steering connections by address: ") + strerror(errno);
    return false;
}

// One group of listeners on the port, one per worker, bound in worker order.
static bool mkgroup(std::vector<int> &fds, uint32_t n, const sockaddr *sa, int len, bool v6,
                    std::string &why) {
    for (uint32_t i = 0; i < n; ++i) {
        int fd = mklistenfd(sa, len, v6, true, why);
        if (fd < 0)
            return false;
        fds.push_back(fd);
        if (listen(fd, ListenBacklog) != 0) {
            why = std::string("listening: ") + strerror(errno);
            return false;
        }
    }
    return steer(fds[0], v6, n, why);
}

static void closeall(std::vector<int> &fds) {
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

bool crewopen(Crew &crew, uint16_t port, std::string &why) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    if (!mkgroup(crew.v4, crew.n, reinterpret_cast<sockaddr *>(&sin), sizeof sin, false, why)) {
        closeall(crew.v4);
        return false;
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(port);
    std::string why6;
    if (!mkgroup(crew.v6, crew.n, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6, true, why6)) {
        closeall(crew.v6);
        logstream() << "Could not listen on port " << port << " (IPv6): " << why6 << "\n";
        logstream() << "Couldn't listen ipv6. Moving on...\n";
    }
    for (uint32_t i = 0; i < crew.n; ++i) {
        // Datagrams with boundaries: each carries one connection, its descriptor and its bytes.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
            why = std::string("a channel between workers: ") + strerror(errno);
            return false;
        }
        crew.inbox.push_back(sv[0]);
        crew.outbox.push_back(sv[1]);
    }
    crew.pids.assign(crew.n, 0);
    crew.boardfd = memfd_create("mazeserver-board", MFD_CLOEXEC);
    void *board = MAP_FAILED;
    if (crew.boardfd >= 0 && ftruncate(crew.boardfd, sizeof(Slot) * crew.n) == 0)
        board = mmap(nullptr, sizeof(Slot) * crew.n, PROT_READ | PROT_WRITE, MAP_SHARED, crew.boardfd, 0);
    if (board == MAP_FAILED) {
        why = std::string("the workers' board: ") + strerror(errno);
        return false;
    }
    crew.board = static_cast<Slot *>(board);
    for (uint32_t i = 0; i < crew.n; ++i)
        new (&crew.board[i]) Slot;
    return true;
}

void crewjoin(Crew &crew, uint32_t self, Net &net) {
    for (uint32_t i = 0; i < crew.n; ++i) {
        if (i == self)
            continue;
        if (i < crew.v4.size())
            close(crew.v4[i]);
        if (i < crew.v6.size())
            close(crew.v6[i]);
        if (crew.inbox[i] >= 0)
            close(crew.inbox[i]);
    }
    if (crew.outbox[self] >= 0)
        close(crew.outbox[self]);
    if (self < crew.v4.size()) {
        net.adopt = {crew.v4[self]};
        if (self < crew.v6.size())
            net.adopt.push_back(crew.v6[self]);
    }
    net.workers = crew.n;
    net.self = self;
    net.peers = crew.outbox;
    net.peers[self] = -1;
    net.inbox = crew.inbox[self];
    net.board = crew.board;
    net.boardfd = crew.boardfd;
}

std::vector<int> crewfds(const Net &net) {
    std::vector<int> fds{net.inbox, net.boardfd};
    for (uint32_t i = 0; i < net.workers; ++i)
        if (i != net.self)
            fds.push_back(net.peers[i]);
    return fds;
}

bool crewtake(Crew &crew, uint32_t n, uint32_t self, std::vector<int> fds, std::string &why) {
    auto fail = [&](const std::string &what) {
        for (int fd : fds)
            close(fd);
        why = what;
        return false;
    };
    if (n == 0 || n > MaxWorkers || self >= n || fds.size() != n + 1)
        return fail("the crew it names (" + std::to_string(n) + " workers, this one number " +
                    std::to_string(self) + ", " + std::to_string(fds.size()) + " descriptors) is not one");
    // The board is laid out by the build that made it: a worker of another layout would misread it.
    struct stat st;
    if (fstat(fds[1], &st) != 0 || static_cast<uint64_t>(st.st_size) != sizeof(Slot) * n)
        return fail("the workers' board is not of this build's layout");
    void *board = mmap(nullptr, sizeof(Slot) * n, PROT_READ | PROT_WRITE, MAP_SHARED, fds[1], 0);
    if (board == MAP_FAILED)
        return fail(std::string("mapping the workers' board: ") + strerror(errno));
    crew.n = n;
    crew.inbox.assign(n, -1);
    crew.outbox.assign(n, -1);
    crew.inbox[self] = fds[0];
    crew.boardfd = fds[1];
    for (uint32_t i = 0, at = 2; i < n; ++i)
        if (i != self)
            crew.outbox[i] = fds[at++];
    crew.board = static_cast<Slot *>(board);
    crew.pids.assign(n, 0);
    return true;
}

// The one Net of this worker, for the figures' gathering, which the core calls without one.
static Net *member = nullptr;

static void publish(Net &net, const Figures &f) {
    Slot &s = net.board[net.self];
    // Odd whatever a worker that died in the middle of its copy left there.
    uint32_t seq = s.seq.load(std::memory_order_relaxed) | 1;
    s.seq.store(seq, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.figs = f;
    s.figs.worker = net.self;
    s.seq.store(seq + 1, std::memory_order_release);
    s.pid.store(getpid(), std::memory_order_relaxed);
}

static std::vector<Figures> gather(const Figures &ours) {
    Net &net = *member;
    publish(net, ours);
    std::vector<Figures> all;
    for (uint32_t i = 0; i < net.workers; ++i) {
        Slot &s = net.board[i];
        if (s.pid.load(std::memory_order_relaxed) == 0)
            continue; // not serving: its players are not anywhere to count
        Figures f;
        for (int tries = 0; tries < 1000; ++tries) {
            uint32_t before = s.seq.load(std::memory_order_acquire);
            if (before & 1)
                continue;
            std::memcpy(static_cast<void *>(&f), &s.figs, sizeof f);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s.seq.load(std::memory_order_relaxed) == before)
                break;
        }
        f.worker = i;
        all.push_back(f);
    }
    return all;
}

// A note between workers, where a passed connection would be: no descriptor comes with it.
struct Note {
    // 'F': copy your figures to the board now; 'D': done, mine are there; 'U': charge a failed
    // upgrade for `num` to `src`
    char what;
    uint32_t from; // the worker that sent it
    uint16_t num;
    Source src;
};

static bool note(Net &net, uint32_t to, char what, Source src = {}, uint16_t num = 0) {
    Note n{what, net.self, num, src};
    return send(net.peers[to], &n, sizeof n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof n);
}

void tellcharged(Conn &c, uint16_t num) {
    if (c.home != NoHome && !note(*c.net, c.home, 'U', sourceof(c.cs->address), num))
        logstream() << "Could not tell worker " << c.home << " of a failed upgrade: " << strerror(errno)
                    << "\n";
}

// The round ends: every connection that asked for /metrics is answered from the board as it is,
// and read again.
static void answer(Net &net) {
    event_del(net.figuresev);
    net.figuresdue = 0;
    std::vector<uint64_t> asking;
    asking.swap(net.asking);
    net.answering = true;
    for (uint64_t key : asking)
        if (auto it = net.conns.find(key); it != net.conns.end()) {
            it->second.asking = false;
            replay(it->second);
        }
    net.answering = false;
}

static void onfigurestimeout(evutil_socket_t, short, void *ptr) {
    answer(*static_cast<Net *>(ptr));
}

void askfigures(Conn &c) {
    Net &net = *c.net;
    c.asking = true;
    event_del(c.reader); // whatever else it sends waits in the socket until it is answered
    net.asking.push_back(c.key);
    if (net.asking.size() > 1)
        return; // a round is out already: its figures are as fresh as this request needs
    for (uint32_t i = 0; i < net.workers; ++i)
        if (i != net.self && net.board[i].pid.load(std::memory_order_relaxed) != 0 && note(net, i, 'F'))
            ++net.figuresdue;
    if (net.figuresdue == 0)
        return answer(net);
    // A worker that is stopped or dying does not answer: its figures are the last it left.
    timeval wait = tvof(std::chrono::milliseconds(FiguresWaitMs));
    event_add(net.figuresev, &wait);
}

// What precedes a passed connection's bytes on the channel.
struct Passed {
    uint32_t from; // the worker that accepted it
    uint8_t family;
    uint8_t ip[16];
    uint16_t port;
};

void passconn(Conn &c, uint32_t to, std::string_view bytes) {
    Net &net = *c.net;
    Passed head{};
    head.from = net.self;
    head.family = c.cs->address.family;
    std::memcpy(head.ip, c.cs->address.ip.data(), sizeof head.ip);
    head.port = c.cs->address.port;
    iovec iov[2] = {{&head, sizeof head}, {const_cast<char *>(bytes.data()), bytes.size()}};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &c.fd, sizeof(int));
    ssize_t n;
    do
        n = sendmsg(net.peers[to], &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        ++net.sest->stats.passed;
    else
        logstream() << "Could not pass a connection from " << sourcetext(sourceof(c.cs->address))
                    << " to worker " << to << ": " << strerror(errno) << "\n";
    // Ours is closed either way: the owner holds its own copy of the socket now.
    disconnect(c);
}

// Takes up the connections other workers passed, a bounded number a wake-up so that a flood of
// them cannot hold the loop.
static void oninbox(evutil_socket_t fd, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    static char buf[sizeof(Passed) + 65536];
    for (int k = 0; k < 64; ++k) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // Every other holder of the channel is gone, the first process with them. Still
            // watched, it would be ready for ever, and at its priority the loop would run nothing
            // else: not the stop that the first process's end has begun, nor its grace period.
            logstream() << "The channel from the other workers "
                        << (n == 0 ? std::string("is closed: they and the first process are gone")
                                   : std::string("failed: ") + strerror(errno))
                        << "; nothing more is passed to this worker\n";
            event_del(net.inboxev);
            break;
        }
        if (n < 0)
            break;
        int sock = -1;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
                cm->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&sock, CMSG_DATA(cm), sizeof sock);
        if (sock < 0 && n == static_cast<ssize_t>(sizeof(Note))) {
            Note nt;
            std::memcpy(&nt, buf, sizeof nt);
            if (nt.what == 'F' && nt.from < net.workers && nt.from != net.self) {
                publish(net, figuresof(*net.sest));
                note(net, nt.from, 'D');
            } else if (nt.what == 'D' && net.figuresdue > 0 && --net.figuresdue == 0) {
                answer(net);
            } else if (nt.what == 'U') {
                upgradefailed(net.sest->lim, nt.src, nt.num, std::chrono::steady_clock::now());
            }
            continue;
        }
        if (sock < 0 || static_cast<size_t>(n) < sizeof(Passed) ||
            (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
            logstream() << "A worker passed a connection that cannot be taken up: dropped\n";
            if (sock >= 0)
                close(sock);
            continue;
        }
        Passed head;
        std::memcpy(&head, buf, sizeof head);
        Addr a;
        a.family = head.family;
        a.port = head.port;
        std::memcpy(a.ip.data(), head.ip, sizeof head.ip);
        onpassed(net, sock, a, head.from < net.workers ? static_cast<uint16_t>(head.from) : NoHome,
                 buf + sizeof head, static_cast<size_t>(n) - sizeof head);
    }
    logsoon();
}

bool inboxstart(Net &net) {
    if (net.inbox < 0)
        return true;
    member = &net;
    net.sest->crewfigures = gather;
    publish(net, figuresof(*net.sest));
    net.inboxev = event_new(net.eb, net.inbox, EV_READ | EV_PERSIST, oninbox, &net);
    net.figuresev = evtimer_new(net.eb, onfigurestimeout, &net);
    // Ahead of the connections: a failed upgrade told of is counted before the source's next
    // request is judged.
    if (net.inboxev && net.figuresev && event_priority_set(net.inboxev, TickPriority) == 0 &&
        event_add(net.inboxev, nullptr) == 0)
        return true;
    logstream() << "Could not watch the channel from the other workers\n";
    return false;
}

void inboxstop(Net &net) {
    for (event **ev : {&net.inboxev, &net.figuresev})
        if (*ev) {
            event_free(*ev);
            *ev = nullptr;
        }
    // A successor that took over has put its own pid there, which stays.
    pid_t mine = getpid();
    if (net.board)
        net.board[net.self].pid.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    net.sest->crewfigures = nullptr;
}

// How a child ended, as its log line says it.
static std::string howended(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

static pid_t start(uint32_t i, const std::function<int(uint32_t)> &work, const sigset_t &old) {
    logflush(); // what is held would otherwise go out twice, once from each process
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) {
        if (pid < 0)
            logstream() << "Could not start worker " << i << ": " << strerror(errno) << "\n";
        else
            logstream() << "Worker " << i << " started: pid " << pid << "\n";
        logflush();
        return pid < 0 ? 0 : pid;
    }
    // A worker outliving the first process would serve on with nobody to stop or restart it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    _exit(work(i));
}

// A worker that ends again within this long of its start waits out the rest before the next,
// so one that cannot start does not spin a core.
constexpr auto RestartPause = std::chrono::seconds(1);

int supervise(Crew &crew, const std::function<int(uint32_t)> &work, const Reloadplan &plan) {
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old);
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> began(crew.n), due(crew.n, Clock::time_point::max());
    for (uint32_t i = 0; i < crew.n; ++i) {
        began[i] = Clock::now();
        crew.pids[i] = start(i, work, old);
        if (!crew.pids[i])
            due[i] = Clock::now() + RestartPause;
    }
    notify("READY=1");
    bool stopping = false, clean = true;
    int rc = 0; // a worker that could not start: its status
    // A reload: worker `at` is being taken over by process `succ`; the workers after it follow
    // while `on`. A successor holds the sockets of every player of its worker once it has taken
    // over, so it is watched as that worker from then on, whatever else happens.
    struct {
        bool on = false;
        uint32_t at = 0, handed = 0;
        pid_t succ = 0;
        bool succended = false; // it took over and ended before its predecessor was reaped
        int succstatus = 0;
    } rl;
    auto startnext = [&] {
        for (; rl.at < crew.n; ++rl.at) {
            if (!crew.pids[rl.at]) {
                logstream() << "Reload: worker " << rl.at
                            << " is not running; it starts again from this build\n";
                continue;
            }
            std::vector<std::string> args = plan.args;
            args.back() = sharepath(plan.socket, rl.at);
            rl.succ = spawnsuccessor(plan.bin, args);
            rl.succended = false;
            if (!rl.succ) {
                rl.on = false;
                return;
            }
            logstream() << "Reload: started process " << rl.succ << " to take over worker " << rl.at << "\n";
            return;
        }
        logstream() << "Reload: " << rl.handed << " of " << crew.n << " workers handed over\n";
        rl.on = false;
    };
    // Worker i, process `pid`, ended with `status`.
    auto ended = [&](uint32_t i, pid_t pid, int status) {
        crew.pids[i] = 0;
        // A worker shows on the board once it serves: one that ended before cannot start at
        // all (no event back end, say), and would fail the same way each time.
        bool served = crew.board[i].pid.exchange(0, std::memory_order_relaxed) != 0;
        if (!served && !stopping) {
            logstream() << "Worker " << i << " could not start (" << howended(status) << "): stopping\n";
            stopping = true;
            rl.on = false;
            rc = WIFEXITED(status) && WEXITSTATUS(status) ? WEXITSTATUS(status) : 1;
            for (pid_t p : crew.pids)
                if (p)
                    kill(p, SIGTERM);
            if (rl.succ)
                kill(rl.succ, SIGTERM);
            return;
        }
        if (stopping) {
            clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            logstream() << "Worker " << i << " ended: " << howended(status) << "\n";
            return;
        }
        logstream() << "Worker " << i << " (pid " << pid << ") ended: " << howended(status)
                    << "; starting it again\n";
        due[i] = std::max(Clock::now(), began[i] + RestartPause);
    };
    for (;;) {
        // Waits for a signal, or the next restart that is due.
        auto next = *std::min_element(due.begin(), due.end());
        auto wait = next == Clock::time_point::max() ? std::chrono::seconds(3600)
                                                     : std::max(next - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        siginfo_t si;
        int sig = sigtimedwait(&set, &si, &ts);
        if (sig == SIGTERM || sig == SIGINT) {
            if (!stopping) {
                stopping = true;
                logstream() << "Got signal " << sig << ": stopping " << crew.n << " workers\n";
            }
            rl.on = false;
            for (pid_t pid : crew.pids)
                if (pid)
                    kill(pid, sig);
            if (rl.succ)
                kill(rl.succ, sig);
        } else if (sig == SIGHUP) {
            if (plan.socket.empty())
                logstream() << "Reload: not possible without a handover socket; this SIGHUP is ignored\n";
            else if (stopping)
                logstream() << "Reload: the server is stopping; this SIGHUP is ignored\n";
            else if (rl.succ)
                logstream() << "Reload: process " << rl.succ << " is taking over worker " << rl.at
                            << " already; this SIGHUP is ignored\n";
            else if (plan.bin.empty())
                logstream() << "Reload: the binary this server was started by was not found at the start; "
                               "this SIGHUP is ignored\n";
            else {
                rl.on = true;
                rl.at = rl.handed = 0;
                startnext();
            }
        }
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (rl.succ && pid == rl.succ) {
                // Took over, with its predecessor not yet reaped: that one's end settles it.
                if (crew.board[rl.at].pid.load(std::memory_order_relaxed) == pid && crew.pids[rl.at]) {
                    rl.succended = true;
                    rl.succstatus = status;
                    continue;
                }
                logstream() << "Reload: process " << pid
                            << (WIFEXITED(status)
                                    ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                    : " was killed by signal " + std::to_string(WTERMSIG(status)))
                            << " without taking over worker " << rl.at << (stopping ? "" : "; serving on")
                            << "\n";
                rl.succ = 0;
                rl.on = false;
                continue;
            }
            auto it = std::find(crew.pids.begin(), crew.pids.end(), pid);
            if (it == crew.pids.end())
                continue;
            uint32_t i = static_cast<uint32_t>(it - crew.pids.begin());
            // The successor serves in its place once its pid is on the board: the worker handed
            // over, and ends as one that did.
            if (rl.succ && i == rl.at && crew.board[i].pid.load(std::memory_order_relaxed) == rl.succ) {
                logstream() << "Worker " << i << " (pid " << pid << ") handed over to process " << rl.succ
                            << "\n";
                ++rl.handed;
                crew.pids[i] = rl.succ;
                began[i] = Clock::now();
                rl.succ = 0;
                ++rl.at;
                if (rl.succended)
                    ended(i, crew.pids[i], rl.succstatus);
                if (rl.on && !stopping)
                    startnext();
                continue;
            }
            ended(i, pid, status);
        }
        if (stopping) {
            if (!rl.succ && std::all_of(crew.pids.begin(), crew.pids.end(), [](pid_t p) { return p == 0; })) {
                logflush();
                return rc ? rc : clean ? 0 : 1;
            }
            std::fill(due.begin(), due.end(), Clock::time_point::max());
        }
        for (uint32_t i = 0; i < crew.n && !stopping; ++i)
            if (due[i] <= Clock::now()) {
                due[i] = Clock::time_point::max();
                began[i] = Clock::now();
                crew.pids[i] = start(i, work, old);
                if (!crew.pids[i])
                    due[i] = Clock::now() + RestartPause;
            }
        logflush();
    }
}
