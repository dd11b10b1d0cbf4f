// linkem: a link between two network namespaces, emulated in user space. Each side gets a TUN
// device; every packet read from one is written to the other when linkcore says it is due. One
// thread: epoll over the two devices, a timerfd for the next departure, a signalfd and the control
// socket; the held packets wait in one heap ordered by departure. The kernel here has no netem.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include "linkcore.h"

namespace Tag {
constexpr uint32_t A = 0; // Dir::AB: what side a's device hands over travels a to b
constexpr uint32_t B = 1;
constexpr uint32_t TIMER = 2;
constexpr uint32_t SIGNAL = 3;
constexpr uint32_t CONTROL = 4;
} // namespace Tag

struct Pkt {
    int64_t due;
    uint64_t seq; // arrival order: equal departures leave in it
    uint32_t slot;
    uint16_t len;
    uint8_t dir;
};

struct Later {
    bool operator()(const Pkt &x, const Pkt &y) const {
        return x.due != y.due ? x.due > y.due : x.seq > y.seq;
    }
};

struct Em {
    Opts o;
    int fd[2] = {-1, -1}; // side a's device, side b's
    std::string dev[2];
    Link link[2];
    std::mt19937_64 rng;
    std::priority_queue<Pkt, std::vector<Pkt>, Later> held;
    std::vector<std::array<uint8_t, SlotBytes>> slots; // grown on demand up to HeldMax, never shrunk
    std::vector<uint32_t> freeslots;
    uint64_t seq = 0;
    int ep = -1, timer = -1, sig = -1, ctl = -1;
    int64_t armed = 0; // the timer's deadline; 0: disarmed
    bool werrlogged = false;
};

static int64_t nowns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

static bool die(const std::string &what) {
    std::cerr << "linkem: " << what << ": " << strerror(errno) << "\n";
    return false;
}

static bool ifioctl(int s, unsigned long req, ifreq &ifr, const char *what) {
    if (ioctl(s, req, &ifr) == 0)
        return true;
    return die(std::string(what) + " on " + ifr.ifr_name);
}

static bool ifaddr(int s, const std::string &dev, unsigned long req, in_addr a, const char *what) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin); // ifr_dstaddr and ifr_netmask share its place
    return ifioctl(s, req, ifr, what);
}

// Brings `dev` up with `local` as its address and `peer` as the far end, so the kernel routes the
// peer through it; in the namespace this thread is in.
static bool configure(const std::string &dev, in_addr local, in_addr peer) {
    // IPv6 would send router solicitations and MLD reports across on its own, and they would show
    // in the counts as if the user had sent them. Without IPv6 support there is no file.
    std::string v6 = "/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6";
    if (int f = open(v6.c_str(), O_WRONLY | O_CLOEXEC); f >= 0) {
        bool off = write(f, "1\n", 2) == 2;
        close(f);
        if (!off)
            return die("cannot turn IPv6 off on " + dev);
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return die("cannot make a socket to set up " + dev);
    ifreq q{};
    std::strncpy(q.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    in_addr all{};
    all.s_addr = 0xFFFFFFFF;
    bool ok = true;
    q.ifr_mtu = Mtu;
    ok = ok && ifioctl(s, SIOCSIFMTU, q, "cannot set the MTU");
    q.ifr_qlen = TxQueueLen;
    ok = ok && ifioctl(s, SIOCSIFTXQLEN, q, "cannot set the queue length");
    ok = ok && ifaddr(s, dev, SIOCSIFADDR, local, "cannot set the address");
    ok = ok && ifaddr(s, dev, SIOCSIFDSTADDR, peer, "cannot set the peer address");
    ok = ok && ifaddr(s, dev, SIOCSIFNETMASK, all, "cannot set the netmask");
    ok = ok && ifioctl(s, SIOCGIFFLAGS, q, "cannot read the flags");
    q.ifr_flags = static_cast<short>(q.ifr_flags | IFF_UP);
    ok = ok && ifioctl(s, SIOCSIFFLAGS, q, "cannot bring up");
    close(s);
    return ok;
}

// Creates side's device inside the namespace at `path` and configures it there, then returns
// this thread to `home`.
static bool opendev(Em &em, int side, int home, const std::string &path, in_addr local, in_addr peer) {
    int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return die("cannot open the namespace " + path);
    // The device belongs to the namespace its queue was opened in, so no name is moved across and
    // two emulators never meet over a name.
    bool in = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    if (!in)
        return die("cannot enter the namespace " + path);
    bool ok = false;
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "linkem%d", IFNAMSIZ - 1); // the kernel picks the number
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd < 0) {
        die("cannot open /dev/net/tun");
    } else if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        die("cannot create a TUN device in " + path);
    } else {
        em.dev[side] = ifr.ifr_name;
        ok = configure(em.dev[side], local, peer);
    }
    if (ok)
        em.fd[side] = fd;
    else if (fd >= 0)
        close(fd);
    if (setns(home, CLONE_NEWNET) < 0)
        return die("cannot return to the emulator's own namespace");
    return ok;
}

static bool sameinode(const std::string &x, const std::string &y) {
    struct stat a, b;
    return stat(x.c_str(), &a) == 0 && stat(y.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

static bool watch(Em &em, int fd, uint32_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    if (epoll_ctl(em.ep, EPOLL_CTL_ADD, fd, &ev) < 0)
        return die("epoll_ctl");
    return true;
}

static bool opencontrol(Em &em) {
    sockaddr_un sun{};
    if (em.o.control.size() >= sizeof sun.sun_path) {
        std::cerr << "linkem: the control path is too long for a Unix socket\n";
        return false;
    }
    em.ctl = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (em.ctl < 0)
        return die("cannot make the control socket");
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, em.o.control.data(), em.o.control.size());
    unlink(em.o.control.c_str()); // left by an emulator that was killed
    if (bind(em.ctl, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0)
        return die("cannot bind the control socket to " + em.o.control);
    return watch(em, em.ctl, Tag::CONTROL);
}

// Reads what side `from` hands over, up to ReadBatch packets, and files each by its verdict.
// Returns false when the device has gone (its namespace ended).
static bool onread(Em &em, int from) {
    for (int k = 0; k < ReadBatch; ++k) {
        uint32_t slot;
        if (!em.freeslots.empty()) {
            slot = em.freeslots.back();
            em.freeslots.pop_back();
        } else if (em.slots.size() < HeldMax) {
            slot = static_cast<uint32_t>(em.slots.size());
            em.slots.emplace_back();
        } else {
            std::array<uint8_t, SlotBytes> spill;
            ssize_t n = read(em.fd[from], spill.data(), spill.size());
            if (n < 0)
                return errno == EAGAIN || errno == EINTR || die("reading " + em.dev[from]);
            em.link[from].lstats.in++;
            em.link[from].lstats.over++;
            continue;
        }
        ssize_t n = read(em.fd[from], em.slots[slot].data(), SlotBytes);
        if (n <= 0) {
            em.freeslots.push_back(slot);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return die("reading " + em.dev[from]);
            return true;
        }
        const uint8_t *pkt = em.slots[slot].data();
        Verdict v = admit(em.link[from], nowns(), static_cast<size_t>(n),
                          flowkey(pkt, static_cast<size_t>(n)), em.o.order, em.rng);
        if (v.fate != Fate::SEND) {
            em.freeslots.push_back(slot);
            continue;
        }
        em.held.push({v.due, em.seq++, slot, static_cast<uint16_t>(n), static_cast<uint8_t>(from)});
    }
    return true;
}

// Writes every packet whose time has come to the side it was going to.
static void depart(Em &em) {
    int64_t now = nowns();
    while (!em.held.empty() && em.held.top().due <= now) {
        Pkt p = em.held.top();
        em.held.pop();
        Link &l = em.link[p.dir];
        int to = 1 - p.dir;
        if (l.lcut) { // cut while on its way: it never arrives, as on a severed cable
            l.lstats.cut++;
        } else if (write(em.fd[to], em.slots[p.slot].data(), p.len) == p.len) {
            l.lstats.out++;
            if (now - p.due > LateNs)
                l.lstats.late++;
            l.lstats.latemax = std::max(l.lstats.latemax, now - p.due);
        } else {
            // A device taken down refuses writes; one line says so, the counters say how often.
            if (!em.werrlogged)
                die("writing to " + em.dev[to]);
            em.werrlogged = true;
            l.lstats.werr++;
        }
        em.freeslots.push_back(p.slot);
    }
}

static void arm(Em &em) {
    int64_t next = em.held.empty() ? 0 : em.held.top().due;
    if (next == em.armed)
        return;
    itimerspec its{};
    its.it_value.tv_sec = next / 1000000000;
    its.it_value.tv_nsec = next % 1000000000;
    if (timerfd_settime(em.timer, TFD_TIMER_ABSTIME, &its, nullptr) < 0)
        die("timerfd_settime");
    em.armed = next;
}

static void setcut(Em &em, std::string_view which, bool cut) {
    for (int d : {Dir::AB, Dir::BA})
        if (which.empty() || which == "both" || which == (d == Dir::AB ? "ab" : "ba"))
            em.link[d].lcut = cut;
}

// One command per datagram; the answer goes back to a sender that bound an address.
static void oncontrol(Em &em) {
    for (;;) {
        char buf[256];
        sockaddr_un from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(em.ctl, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0)
            return;
        std::string_view cmd(buf, static_cast<size_t>(n));
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' '))
            cmd.remove_suffix(1);
        std::string_view verb = cmd.substr(0, cmd.find(' '));
        std::string_view which = verb.size() < cmd.size() ? cmd.substr(verb.size() + 1) : std::string_view();
        std::string reply = "ok\n";
        bool known = which.empty() || which == "ab" || which == "ba" || which == "both";
        if ((verb == "cut" || verb == "restore") && known)
            setcut(em, which, verb == "cut");
        else if (cmd == "stats")
            reply = statsjson(em.link) + "\n";
        else
            reply = "unknown command: " + std::string(cmd) + "\n";
        if (fromlen > sizeof(sa_family_t))
            sendto(em.ctl, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                   fromlen);
    }
}

// Returns false when the emulator should end.
static bool onsignal(Em &em) {
    signalfd_siginfo si;
    while (read(em.sig, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGUSR1 || si.ssi_signo == SIGUSR2)
            setcut(em, "", si.ssi_signo == SIGUSR1);
        else
            return false;
    }
    return true;
}

static bool setup(Em &em) {
    in_addr addr[2];
    if (inet_pton(AF_INET, em.o.aaddr.c_str(), &addr[0]) != 1 ||
        inet_pton(AF_INET, em.o.baddr.c_str(), &addr[1]) != 1 || addr[0].s_addr == addr[1].s_addr) {
        std::cerr << "linkem: --a-addr and --b-addr want two different IPv4 addresses\n";
        return false;
    }
    std::string path[2] = {nspath(em.o.a), nspath(em.o.b)};
    // One namespace on both sides would deliver the peer's address locally, past the link.
    if (sameinode(path[0], path[1])) {
        std::cerr << "linkem: --a and --b name the same namespace\n";
        return false;
    }
    // Departures are due to the microsecond; the default slack of 50 us would blur small jitters.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // A wire does not wait for a CPU: on a machine busy with compilers a plain process is
    // often woken milliseconds late, which would read as the link's jitter. The lowest real-time
    // priority goes ahead of every ordinary process and behind the kernel's own threads; the
    // loop sleeps between packets, and the kernel caps real-time use at 95 % of a CPU anyway.
    // Without the privilege it runs as it is.
    sched_param sp{};
    sp.sched_priority = 1;
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&mask, s);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) < 0)
        return die("sigprocmask");
    em.sig = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    em.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    em.ep = epoll_create1(EPOLL_CLOEXEC);
    if (em.sig < 0 || em.timer < 0 || em.ep < 0)
        return die("cannot set up the loop");
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return die("cannot open the emulator's own namespace");
    bool ok =
        opendev(em, 0, home, path[0], addr[0], addr[1]) && opendev(em, 1, home, path[1], addr[1], addr[0]);
    close(home);
    if (!ok)
        return false;
    if (!em.o.control.empty() && !opencontrol(em))
        return false;
    return watch(em, em.fd[0], Tag::A) && watch(em, em.fd[1], Tag::B) && watch(em, em.timer, Tag::TIMER) &&
           watch(em, em.sig, Tag::SIGNAL);
}

int main(int argc, char **argv) {
    auto em = std::make_unique<Em>();
    if (std::string why = parseopts(argc, argv, em->o); !why.empty()) {
        std::cerr << "linkem: " << why << "\n\n" << usage;
        return 2;
    }
    if (em->o.help) {
        std::cout << usage;
        return 0;
    }
    em->rng.seed(em->o.seeded ? em->o.seed : std::random_device{}());
    for (int d : {Dir::AB, Dir::BA})
        em->link[d].lconf = em->o.dir[d];
    if (!setup(*em))
        return 1;
    std::cout << "ready a=" << em->dev[0] << " " << em->o.aaddr << " b=" << em->dev[1] << " " << em->o.baddr
              << std::endl;

    bool running = true;
    int status = 0;
    while (running) {
        epoll_event evs[8];
        int n = epoll_wait(em->ep, evs, 8, -1);
        if (n < 0 && errno != EINTR) {
            die("epoll_wait");
            status = 1;
            break;
        }
        for (int i = 0; i < n; ++i) {
            switch (evs[i].data.u32) {
            case Tag::A:
            case Tag::B:
                if (!onread(*em, static_cast<int>(evs[i].data.u32))) {
                    status = 1;
                    running = false;
                }
                break;
            case Tag::TIMER: {
                uint64_t ticks;
                if (read(em->timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN)
                    die("reading the timer");
                em->armed = 0; // it fired: a deadline equal to the old one must be set again
                break;
            }
            case Tag::SIGNAL:
                running = running && onsignal(*em);
                break;
            case Tag::CONTROL:
                oncontrol(*em);
                break;
            }
        }
        depart(*em);
        arm(*em);
    }
    std::cout << statsjson(em->link) << std::endl;
    if (em->ctl >= 0)
        unlink(em->o.control.c_str());
    return status;
}
