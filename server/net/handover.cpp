#include "handover.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <event2/buffer.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "conn.h"
#include "log.h"
#include "persist.h"
#include "ringread.h"
#include "snapshot.h"
#include "tick.h"
#include "workers.h"

static constexpr std::string_view Magic = "MAZEHAND";
static constexpr size_t HelloBytes = 12, OfferBytes = 28, CrewOfferBytes = 12, ConfirmBytes = 10;
// SCM_RIGHTS carries at most this many descriptors in one message (the kernel's SCM_MAX_FD).
static constexpr unsigned MaxFdsPerMessage = 253;
// A million players hand over about 45 MB; a length far beyond any store is a broken peer.
static constexpr uint64_t MaxOfferState = uint64_t{1} << 32;
// More connections than any process may hold descriptors for.
static constexpr uint32_t MaxOfferConns = 1u << 24;
// How long the old process waits for its io_uring receives to be called back.
static constexpr unsigned QuiesceMs = 1000;

static void put32(std::string &s, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        s += static_cast<char>(v >> 8 * k);
}

static uint64_t get(std::string_view s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = v << 8 | static_cast<uint8_t>(s[at + k]);
    return v;
}

static std::string errtext(const std::string &what) {
    return what + ": " + strerror(errno);
}

static long msleft(Mono until) {
    return std::chrono::ceil<std::chrono::milliseconds>(until - Mono::clock::now()).count();
}

// Whole reads and writes, none of them blocking, all of them done by `until`; and, where `idle` is
// set, each within `idle` of the other side's last sign of life (the call's start, or bytes or
// descriptors it took or gave). An honest peer moves its bytes without pause; one that stops, at
// any step, is given up after `idle` rather than after the whole stand-still's bound.
struct Bound {
    int fd;
    Mono since, until; // the bound, for saying what it was when it runs out
    std::chrono::microseconds idle{0};
    mutable Mono last{};
};

// Waits until `io.fd` is ready for `events`, or a deadline passes (false). Every read and send of
// the exchange waits here, so that one deadline bounds them all: a peer that takes its bytes a few
// at a time gains nothing, as it would from a timeout that each call starts afresh.
static bool await(const Bound &io, short events) {
    for (;;) {
        Mono until = io.idle.count() > 0 ? std::min(io.until, io.last + io.idle) : io.until;
        long left = msleft(until);
        if (left <= 0)
            return false;
        pollfd p{io.fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long>(left, INT_MAX)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // the call that follows says what is wrong
    }
}

static std::string late(const Bound &io, const std::string &what) {
    auto msof = [](auto d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    if (Mono::clock::now() < io.until)
        return "the other process made no progress for " + msof(io.idle) + " ms " + what;
    return "the exchange's bound of " + msof(io.until - io.since) + " ms ran out " + what;
}

static std::string readall(const Bound &io, char *p, size_t n, const char *what) {
    io.last = Mono::clock::now();
    for (size_t done = 0; done < n;) {
        ssize_t r = recv(io.fd, p + done, n - done, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!await(io, POLLIN))
                return late(io, std::string("before ") + what);
            continue;
        }
        if (r == 0 || (r < 0 && errno == ECONNRESET)) // a process that exits with bytes unread resets
            return std::string("the other process closed the socket before ") + what;
        if (r < 0)
            return errtext(std::string("reading ") + what);
        done += r;
        io.last = Mono::clock::now();
    }
    return "";
}

static std::string sendall(const Bound &io, std::string_view bytes, const char *what) {
    io.last = Mono::clock::now();
    for (size_t done = 0; done < bytes.size();) {
        ssize_t r = send(io.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!await(io, POLLOUT))
                return late(io, std::string("during ") + what);
            continue;
        }
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
            return std::string("the other process closed the socket during ") + what;
        if (r <= 0)
            return errtext(std::string("sending ") + what);
        done += r;
        io.last = Mono::clock::now();
    }
    return "";
}

static bool unixaddr(const std::string &path, sockaddr_un &sa) {
    sa = {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return false;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

static std::string ms(Mono since) {
    char b[32];
    snprintf(b, sizeof b, "%.1f ms",
             std::chrono::duration<double, std::milli>(Mono::clock::now() - since).count());
    return b;
}

// Sends the descriptors in order, at most MaxFdsPerMessage on each one-byte message.
static std::string sendfds(const Bound &io, const std::vector<int> &fds) {
    std::vector<char> control(CMSG_SPACE(sizeof(int) * MaxFdsPerMessage));
    io.last = Mono::clock::now();
    for (size_t at = 0; at < fds.size();) {
        size_t n = std::min<size_t>(MaxFdsPerMessage, fds.size() - at);
        char byte = 'F';
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * n);
        memcpy(CMSG_DATA(cm), fds.data() + at, sizeof(int) * n);
        ssize_t r = sendmsg(io.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!await(io, POLLOUT))
                return late(io, "during the descriptors");
            continue;
        }
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
            return "the other process closed the socket during the descriptors";
        if (r != 1)
            return errtext("sending the descriptors");
        at += n;
        io.last = Mono::clock::now();
    }
    return "";
}

// Receives `n` descriptors sent by sendfds into fds. Each one taken is kept in fds, so that a
// failure part of the way closes them all.
static std::string recvfds(const Bound &io, size_t n, std::vector<int> &fds) {
    std::vector<char> control(CMSG_SPACE(sizeof(int) * MaxFdsPerMessage));
    io.last = Mono::clock::now();
    while (fds.size() < n) {
        char byte;
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t r = recvmsg(io.fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!await(io, POLLIN))
                return late(io, "before all the descriptors");
            continue;
        }
        if (r < 0)
            return errtext("reading the descriptors");
        if (r == 0)
            return "the other process closed the socket before all the descriptors";
        size_t got = 0;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
                for (size_t k = 0; k < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k, ++got) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(cm) + k * sizeof(int), sizeof fd);
                    fds.push_back(fd);
                }
        // The kernel drops what does not fit the process's open-files limit, and says so.
        if (msg.msg_flags & MSG_CTRUNC)
            return "too few descriptors: " + std::to_string(n) +
                   " to take, and the open-files limit (ulimit -n) stopped it at " +
                   std::to_string(fds.size());
        if (got == 0 || fds.size() > n)
            return "a message of the descriptors carried " + std::to_string(got);
        io.last = Mono::clock::now();
    }
    return "";
}

// What the old process stopped while it offered: given back when the offer fails.
struct Paused {
    bool on = false;
    std::vector<uint64_t> reading; // connections the loop was reading
};

static Paused pause(Net &net) {
    Paused p;
    p.on = true;
    for (evconnlistener *l : {net.listener, net.listener_v6})
        if (l)
            evconnlistener_disable(l);
    tickfinish(net); // every player of a tick under way gets its frame here
    for (auto &[key, c] : net.conns)
        if (event_pending(c.reader, EV_READ, nullptr)) {
            event_del(c.reader);
            p.reading.push_back(key);
        }
    return p;
}

static void resume(Net &net, const Paused &p) {
    for (uint64_t key : p.reading)
        if (auto it = net.conns.find(key); it != net.conns.end())
            event_add(it->second.reader, nullptr);
    readresume(net);
    if (!net.acceptpause || !event_pending(net.acceptpause, EV_TIMEOUT, nullptr))
        for (evconnlistener *l : {net.listener, net.listener_v6})
            if (l)
                evconnlistener_enable(l);
}

// How long the loop may stand still for this much state: the reads stop, the offer goes out and
// the new process takes up each connection and player within it.
static unsigned stillms(const Net &net) {
    return HandoverStillMs +
           static_cast<unsigned>(
               (net.conns.size() * HandoverConnUs + net.sest->players.size() * HandoverPlayerUs) / 1000);
}

struct Offered {
    size_t conns = 0, sessions = 0, players = 0, bytes = 0;
    // Where the time went, for the log: the tick finished, the reads stopped, the offer
    // packed and sent, then the new process's setup until it was ready.
    std::string ticked, stopped, sent, still;
};

// With the loop standing still from here to "GO", within stillms: the offer, and the new
// process's "OK". Returns "" once it has been sent "GO"; otherwise nothing has moved, and the
// caller resumes what `paused` holds.
static std::string offer(Handover &h, int fd, Paused &paused, Offered &o) {
    Net &net = *h.net;
    // The state leaves with the offer and is the new process's to write from the go-ahead on: a
    // write of ours still running then could rename an older state over the new process's. It is
    // killed now and reaped before the go-ahead, so its death overlaps the offer, and the loop,
    // standing still until then, starts no other.
    if (h.persist)
        persistkill(*h.persist, "for the handover");
    std::vector<int> fds;
    for (evconnlistener *l : {net.listener, net.listener_v6})
        if (l)
            fds.push_back(evconnlistener_get_fd(l));
    if (fds.empty())
        return "no listener to hand over";
    size_t nlisteners = fds.size();
    std::vector<int> crew = net.workers ? crewfds(net) : std::vector<int>{};
    fds.insert(fds.end(), crew.begin(), crew.end());
    Mono began = Mono::clock::now();
    Bound io{fd, began, began + std::chrono::milliseconds(stillms(net)),
             std::chrono::milliseconds(HandoverIdleMs)};
    paused = pause(net);
    o.ticked = ms(began);
    Mono at = Mono::clock::now();
    long left = msleft(io.until);
    bool quiet = left > 0 && readquiesce(net, static_cast<unsigned>(std::min<long>(left, QuiesceMs)));
    o.stopped = ms(at);
    at = Mono::clock::now();
    if (!quiet)
        return "io_uring did not call every session's receive back within " +
               std::to_string(std::min<long>(std::max(left, 0L), QuiesceMs)) + " ms";
    Handoff ho;
    ho.clock = net.clock;
    ho.nextkey = net.nextkey;
    ho.conns.reserve(net.conns.size());
    for (auto &[key, c] : net.conns) {
        Moved &m = ho.conns.emplace_back();
        m.key = key;
        m.cs = *c.cs;
        m.closing = c.closing;
        m.held = c.held;
        m.in = c.in;
        m.out.resize(evbuffer_get_length(c.out));
        evbuffer_copyout(c.out, m.out.data(), m.out.size());
        fds.push_back(c.fd);
        o.sessions += c.cs->cpid != 0;
    }
    std::string state = encodehandoff(*net.sest, ho);
    o.conns = ho.conns.size();
    o.players = net.sest->players.size();
    o.bytes = state.size();
    std::string head(Magic);
    put32(head, net.workers ? CrewHandoverVersion : HandoverVersion);
    put32(head, static_cast<uint32_t>(nlisteners));
    put32(head, static_cast<uint32_t>(ho.conns.size()));
    put32(head, static_cast<uint32_t>(state.size()));
    put32(head, static_cast<uint32_t>(uint64_t{state.size()} >> 32));
    if (net.workers) {
        put32(head, net.workers);
        put32(head, net.self);
        put32(head, static_cast<uint32_t>(crew.size()));
    }
    std::string why = sendall(io, head, "the offer");
    if (why.empty())
        why = sendfds(io, fds);
    if (why.empty())
        why = sendall(io, state, "the handoff");
    o.sent = ms(at);
    // Its setup between the last byte and its word is work without a sign of life.
    io.idle = std::chrono::milliseconds(HandoverIdleMs) +
              std::chrono::microseconds((ho.conns.size() + o.players) * HandoverSetupUs);
    std::string ready(ConfirmBytes, '\0');
    if (why.empty())
        why = readall(io, ready.data(), ready.size(), "saying it is ready");
    if (why.empty() && ready != std::string(Magic) + "OK")
        why = "its word that it is ready is not a handover's";
    if (why.empty() && h.persist)
        persisthalt(*h.persist, "for the handover");
    if (why.empty())
        why = sendall(io, std::string(Magic) + "GO", "the go-ahead");
    o.still = ms(began);
    return why;
}

// After "GO": the new process's word that its first tick is out. It ticks at our schedule, or at
// once when that has passed, and gets HandoverUpMs and the per-connection allowance beyond.
static std::string awaitup(Net &net, int fd) {
    Mono now = Mono::clock::now();
    Bound io{fd, now,
             std::max(net.clock.tsched, now) + std::chrono::milliseconds(HandoverUpMs) +
                 std::chrono::microseconds(net.conns.size() * HandoverTickUs)};
    std::string up(ConfirmBytes, '\0');
    std::string why = readall(io, up.data(), up.size(), "saying it serves");
    if (why.empty() && up != std::string(Magic) + "UP")
        why = "its word that it serves is not a handover's";
    return why;
}

// A process that had "GO" and then failed holds a copy of every socket: it must never use them
// once this process serves them again, whether it hangs or merely closed its end. Returns what
// became of it, for the log; `openerr` is why its pidfd could not be had.
static std::string stop(int pidfd, int openerr) {
    if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        return "; sent it SIGKILL";
    if (pidfd >= 0 && errno == ESRCH)
        return ""; // gone already
    return std::string("; could not stop it: ") + strerror(pidfd < 0 ? openerr : errno);
}

static void endasker(Asker &a) {
    if (a.ev)
        event_free(a.ev);
    a.ev = nullptr;
    if (a.fd >= 0)
        close(a.fd);
    a = Asker{};
}

// `still` is how long the loop stood still for it, when it did.
static void failed(Asker &a, const std::string &why, const std::string &still = "") {
    logstream() << "Handover to process " << a.pid << " failed: " << why << "; serving on"
                << (still.empty() ? "" : " (the loop stood still " + still + ")") << "\n";
    endasker(a);
    logsoon();
}

// After "UP": until the new process closes the socket, having named itself to its supervisors.
// The sockets are the new process's either way.
static void waitclose(int fd, int pid) {
    Mono now = Mono::clock::now();
    Bound io{fd, now, now + std::chrono::milliseconds(HandoverConfirmMs)};
    char byte;
    std::string why = readall(io, &byte, 1, "its close");
    if (why.find("closed the socket") == std::string::npos)
        logstream() << "Process " << pid << " kept the handover socket open once it served: "
                    << (why.empty() ? "it sent more" : why) << "; leaving all the same\n";
}

// Right after a tick (or at the latest two ticks after the hello): the handover of the chosen
// asker, from its offer to its word that it serves.
static void onstart(evutil_socket_t, short, void *ptr) {
    Handover &h = *static_cast<Handover *>(ptr);
    Net &net = *h.net;
    event_del(h.startev);
    net.aftertick = nullptr;
    if (h.chosen < 0)
        return;
    Asker &a = h.askers[h.chosen];
    h.chosen = -1;
    if (net.stopping) {
        failed(a, "this process is stopping");
        return;
    }
    // A peer says nothing more until it has the offer: one gone meanwhile costs no stand-still.
    char more;
    if (ssize_t r = recv(a.fd, &more, 1, MSG_PEEK | MSG_DONTWAIT); r >= 0 || errno == ECONNRESET) {
        failed(a, r > 0 ? "it said more than its hello"
                        : "the other process closed the socket before the offer");
        return;
    }
    // Opened before anything moves: it names this very process, whatever becomes of its pid.
    // (Through syscall(): this glibc's header declares pidfd_open without C linkage.)
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, a.pid, 0));
    int openerr = errno;
    Mono began = Mono::clock::now();
    Paused paused;
    Offered o;
    std::string why = offer(h, a.fd, paused, o);
    bool gone = why.empty();
    if (gone)
        why = awaitup(net, a.fd);
    std::string took = ms(began);
    if (!why.empty()) {
        if (gone)
            why += stop(pidfd, openerr);
        if (pidfd >= 0)
            close(pidfd);
        if (paused.on)
            resume(net, paused);
        failed(a, why, paused.on ? ms(began) : "");
        return;
    }
    if (pidfd >= 0)
        close(pidfd);
    waitclose(a.fd, a.pid);
    logstream() << "Handed over to process " << a.pid << ": " << o.conns << " connections (" << o.sessions
                << " sessions), " << o.players << " players, " << o.bytes << " bytes in " << o.still
                << " (tick finished in " << o.ticked << ", reads stopped in " << o.stopped << ", sent in "
                << o.sent << "); its first tick was out in " << took << "\n";
    h.done = true;
    if (h.persist)
        persistpause(*h.persist); // a write from here on could land after the new process's
    handoverclose(h);
    // Nothing more is said to anyone: the sockets are the new process's now, and closing this
    // process's descriptors for them leaves them open.
    event_base_loopbreak(net.eb);
    logsoon();
}

// The parent of process `pid` as the kernel has it, or 0 when it cannot be read.
static pid_t parentof(int pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f)
        return 0;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command's name, in parentheses, may hold anything: the fields follow its last ')'.
    const char *p = strrchr(buf, ')');
    int ppid = 0;
    return p && sscanf(p + 1, " %*c %d", &ppid) == 1 ? ppid : 0;
}

// Bytes of an asker's hello, or its deadline. A hello is taken a few bytes at a time as they
// come, and the loop serves on meanwhile: only a whole one stops anything.
static void onasker(evutil_socket_t fd, short what, void *ptr) {
    Handover &h = *static_cast<Handover *>(ptr);
    Asker *found = nullptr;
    for (Asker &a : h.askers)
        if (a.fd == fd)
            found = &a;
    if (!found)
        return;
    Asker &a = *found;
    if (what & EV_TIMEOUT) {
        failed(a, "it sent no hello within " + std::to_string(HandoverHelloMs) + " ms");
        return;
    }
    char buf[HelloBytes];
    ssize_t r = recv(fd, buf, HelloBytes - a.hello.size(), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) {
        failed(a, "the other process closed the socket before its hello");
        return;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
        failed(a, errtext("reading its hello"));
        return;
    }
    if (r > 0)
        a.hello.append(buf, r);
    if (a.hello.size() < HelloBytes) {
        timeval tv = tvof(std::max(std::chrono::ceil<Micros>(a.until - Mono::clock::now()), Micros(0)));
        event_add(a.ev, &tv);
        return;
    }
    if (std::string_view(a.hello).substr(0, 8) != Magic) {
        failed(a, "its hello is not a handover's");
        return;
    }
    Net &net = *h.net;
    uint32_t ours = net.workers ? CrewHandoverVersion : HandoverVersion;
    if (uint32_t v = static_cast<uint32_t>(get(a.hello, 8, 4)); v != ours) {
        if (v == CrewHandoverVersion)
            failed(a, "it would take over a worker, and this process serves alone");
        else if (v == HandoverVersion && net.workers)
            failed(a, "it would take over a process that serves alone, and this is worker " +
                          std::to_string(net.self) + " of " + std::to_string(net.workers));
        else
            failed(a, "it speaks handover version " + std::to_string(v) + ", this process " +
                          std::to_string(ours));
        return;
    }
    // A worker's successor is started by the first process, which watches it as that worker from
    // then on: one started by anyone else would serve with nobody to restart or stop it.
    if (net.workers && parentof(a.pid) != getppid()) {
        failed(a, "it was not started by this server's first process (reload the workers with SIGHUP to it)");
        return;
    }
    if (net.stopping) {
        failed(a, "this process is stopping");
        return;
    }
    if (h.chosen >= 0) {
        logstream() << "Refusing a handover to process " << a.pid << ": process " << h.askers[h.chosen].pid
                    << " is taking over already\n";
        endasker(a);
        logsoon();
        return;
    }
    // The stand-still begins once the tick under way has sent its last frame: a whole interval
    // then passes before the players would miss one. Without a tick it begins at the latest in two.
    h.chosen = static_cast<int>(&a - h.askers);
    h.net->aftertick = h.startev;
    timeval tv = tvof(Micros(2 * TickUs));
    event_add(h.startev, &tv);
}

static void onhandover(evutil_socket_t lfd, short, void *ptr) {
    Handover &h = *static_cast<Handover *>(ptr);
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        logstream() << "Refusing a handover to process " << cred.pid << " of user " << cred.uid << "\n";
        close(fd);
        logsoon();
        return;
    }
    Asker *a = nullptr;
    for (Asker &each : h.askers)
        if (each.fd < 0) {
            a = &each;
            break;
        }
    if (!a) {
        logstream() << "Refusing a handover to process " << cred.pid << ": " << HandoverAskers
                    << " processes are waiting to say their hello already\n";
        close(fd);
        logsoon();
        return;
    }
    // The loop serves on until the hello comes: a new process may take a while to start.
    a->fd = fd;
    a->pid = cred.pid;
    a->until = Mono::clock::now() + std::chrono::milliseconds(HandoverHelloMs);
    a->ev = event_new(h.net->eb, fd, EV_READ, onasker, &h);
    timeval tv = tvof(std::chrono::milliseconds(HandoverHelloMs));
    if (!a->ev || event_add(a->ev, &tv) != 0) {
        logstream() << "Refusing a handover to process " << cred.pid << ": no event for it\n";
        endasker(*a);
    } else {
        logstream() << "Process " << cred.pid << " asks to take over\n";
    }
    logsoon();
}

bool handoverlisten(Handover &h, Net &net, const std::string &path) {
    h.net = &net;
    h.path = path;
    sockaddr_un sa;
    if (!unixaddr(path, sa)) {
        logstream() << "The handover socket's path is too long: " << path << "\n";
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // A socket left by an earlier server is replaced; anything else there is not ours to remove.
        if (!S_ISSOCK(st.st_mode)) {
            logstream() << "Not making the handover socket: " << path << " exists and is not a socket\n";
            return false;
        }
        unlink(path.c_str());
    }
    h.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Owner-only from the moment it exists: the umask covers the gap between bind and chmod.
    mode_t old = umask(077);
    bool bound = h.fd >= 0 && bind(h.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    umask(old);
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(h.fd, HandoverAskers) != 0) {
        logstream() << "Could not make the handover socket " << path << ": " << strerror(errno) << "\n";
        handoverclose(h);
        return false;
    }
    h.ev = event_new(net.eb, h.fd, EV_READ | EV_PERSIST, onhandover, &h);
    h.startev = evtimer_new(net.eb, onstart, &h);
    if (!h.ev || !h.startev || event_add(h.ev, nullptr) != 0) {
        logstream() << "Could not watch the handover socket\n";
        handoverclose(h);
        return false;
    }
    logstream() << "Listening for a handover on " << path << "\n";
    return true;
}

void handoverclose(Handover &h) {
    for (Asker &a : h.askers)
        endasker(a);
    h.chosen = -1;
    if (h.net && h.net->aftertick == h.startev)
        h.net->aftertick = nullptr;
    if (h.startev)
        event_free(h.startev);
    h.startev = nullptr;
    if (h.ev)
        event_free(h.ev);
    h.ev = nullptr;
    if (h.fd >= 0)
        close(h.fd);
    h.fd = -1;
}

// The running server must be of this user: a stranger listening at the path would otherwise be
// handed this process's word that it may serve, and could feed it any state it likes.
static std::string checkpeer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return errtext("asking who listens on the socket");
    if (cred.uid != geteuid())
        return "the socket is held by process " + std::to_string(cred.pid) + " of user " +
               std::to_string(cred.uid) + ", not of this process's user " + std::to_string(geteuid());
    return "";
}

// A step of the new process's: nobody waits on it but itself, so each gets HandoverConfirmMs.
static Bound step(int fd) {
    Mono now = Mono::clock::now();
    return {fd, now, now + std::chrono::milliseconds(HandoverConfirmMs)};
}

static std::string receive(const std::string &path, ServerState &sest, Takeover &t, bool worker) {
    sockaddr_un sa;
    if (!unixaddr(path, sa))
        return "the socket path is too long";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errtext("socket");
    t.sock = fd;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return errtext("connecting to " + path);
    if (std::string why = checkpeer(fd); !why.empty())
        return why;
    uint32_t ours = worker ? CrewHandoverVersion : HandoverVersion;
    std::string hello(Magic);
    put32(hello, ours);
    if (std::string why = sendall(step(fd), hello, "the hello"); !why.empty())
        return why;
    std::string head(OfferBytes, '\0');
    if (std::string why = readall(step(fd), head.data(), head.size(), "the offer"); !why.empty())
        return why.find("closed") != std::string::npos
                   ? "the running server closed the socket: it refused the handover (its log says why)"
                   : why;
    if (std::string_view(head).substr(0, 8) != Magic)
        return "the offer is not a handover's";
    if (uint32_t v = static_cast<uint32_t>(get(head, 8, 4)); v != ours)
        return "the running server speaks handover version " + std::to_string(v) + ", this build " +
               std::to_string(ours);
    uint64_t nlisteners = get(head, 12, 4), nconns = get(head, 16, 4), len = get(head, 20, 8), ncrew = 0;
    if (worker) {
        std::string more(CrewOfferBytes, '\0');
        if (std::string why = readall(step(fd), more.data(), more.size(), "the offer"); !why.empty())
            return why;
        t.workers = static_cast<uint32_t>(get(more, 0, 4));
        t.self = static_cast<uint32_t>(get(more, 4, 4));
        ncrew = get(more, 8, 4);
        if (t.workers == 0 || t.workers > MaxWorkers || t.self >= t.workers || ncrew != t.workers + 1)
            return "the offer names worker " + std::to_string(t.self) + " of " + std::to_string(t.workers) +
                   " with " + std::to_string(ncrew) + " descriptors of the crew";
    }
    if (nlisteners == 0 || nlisteners > 2 || nconns > MaxOfferConns || len > MaxOfferState)
        return "the offer promised " + std::to_string(nlisteners) + " listeners, " + std::to_string(nconns) +
               " connections and " + std::to_string(len) + " bytes";
    std::vector<int> fds;
    std::string why = recvfds(step(fd), nlisteners + ncrew + nconns, fds);
    // Each one taken is kept where giveup closes it, however far it got.
    size_t at = 0;
    auto take = [&](std::vector<int> &to, size_t n) {
        size_t k = std::min(n, fds.size() - at);
        to.assign(fds.begin() + at, fds.begin() + at + k);
        at += k;
    };
    take(t.listeners, nlisteners);
    take(t.crewfds, ncrew);
    take(t.conns, nconns);
    if (!why.empty())
        return why;
    std::string state(len, '\0');
    if (std::string why = readall(step(fd), state.data(), state.size(), "the handoff"); !why.empty())
        return why;
    if (std::string why = decodehandoff(state, sest, t.handoff); !why.empty())
        return "the handoff is unusable: " + why;
    if (t.handoff.conns.size() != nconns)
        return "the offer promised " + std::to_string(nconns) + " connections and the handoff holds " +
               std::to_string(t.handoff.conns.size());
    t.bytes = len;
    return "";
}

static void giveup(Takeover &t) {
    for (int fd : t.listeners)
        close(fd);
    for (int fd : t.conns)
        close(fd);
    for (int fd : t.crewfds)
        close(fd);
    if (t.sock >= 0)
        close(t.sock);
    t = Takeover{};
}

bool takeover(const std::string &path, ServerState &sest, Takeover &t, bool worker) {
    t.began = Mono::clock::now();
    if (std::string why = receive(path, sest, t, worker); !why.empty()) {
        giveup(t);
        std::cerr << "mazeserver: could not take over from " << path << ": " << why << "\n";
        return false;
    }
    for (const Room *room : sest.campaign)
        dumpmaze(*room, logstream());
    return true;
}

struct Peeked {
    uint64_t key;
    size_t bytes;
};

// The commands that came while the old process stood still show in this first tick, as they
// would have there, yet stay in their sockets: read with MSG_PEEK, and taken out for good by
// unpeek only once the old process knows that this one serves. Should this process die before,
// the old one reads the very same bytes. At most a tick's share each, as ever; the end of a
// stream and errors are left for the reads that follow.
static std::vector<Peeked> peeksessions(Net &net) {
    std::vector<uint64_t> keys;
    for (const auto &[key, c] : net.conns)
        if (c.cs->cpid != 0 && !c.closing)
            keys.push_back(key);
    std::vector<Peeked> peeked;
    std::string buf(ReadShareBytes, '\0');
    for (uint64_t key : keys) {
        auto it = net.conns.find(key);
        if (it == net.conns.end())
            continue; // ended by what another session said
        ssize_t n = recv(it->second.fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0)
            continue;
        peeked.push_back({key, static_cast<size_t>(n)});
        onreceived(it->second, buf.data(), n);
    }
    return peeked;
}

// Takes out of their sockets the bytes peeksessions used.
static void unpeek(Net &net, const std::vector<Peeked> &peeked) {
    std::string buf(ReadShareBytes, '\0');
    for (const Peeked &p : peeked) {
        auto it = net.conns.find(p.key);
        if (it == net.conns.end())
            continue; // closed here: its socket and what it holds are gone with it
        ssize_t n = recv(it->second.fd, buf.data(), p.bytes, MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(p.bytes))
            logstream() << "Could not take out of a session's socket what the first tick used ("
                        << (n < 0 ? strerror(errno) : std::to_string(n) + " of " + std::to_string(p.bytes))
                        << ")\n";
    }
}

std::string serveinstead(Net &net, Takeover &t) {
    // Set up in full before the word that this process is ready: from "GO" on the old one is gone.
    size_t sessions = 0;
    for (size_t k = 0; k < t.conns.size(); ++k) {
        Conn *c = adoptconn(net, t.conns[k], t.handoff.conns[k]);
        sessions += c && c->cs->cpid != 0;
    }
    t.conns.clear(); // the net holds them now
    net.nextkey = t.handoff.nextkey;
    std::string why = sendall(step(t.sock), std::string(Magic) + "OK", "saying this process is ready");
    std::string go(ConfirmBytes, '\0');
    if (why.empty())
        why = readall(step(t.sock), go.data(), go.size(), "the go-ahead");
    if (why.empty() && go != std::string(Magic) + "GO")
        why = "the go-ahead is not a handover's";
    if (!why.empty()) {
        takeoverdone(t);
        return why;
    }
    // The first tick comes when the old process's next was due, before the loop runs: until the
    // old process hears that it is out, it may take everyone back, so nothing is taken out of a
    // socket or accepted here, and every command stays in its socket for whoever serves next.
    net.clock = t.handoff.clock;
    timespec due{};
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(net.clock.tsched.time_since_epoch()).count();
    due.tv_sec = static_cast<time_t>(ns / 1000000000);
    due.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    Mono ticked = Mono::clock::now();
    std::vector<Peeked> peeked = peeksessions(net);
    tick(net);
    why = sendall(step(t.sock), std::string(Magic) + "UP", "saying this process serves");
    if (!why.empty()) {
        takeoverdone(t);
        return why;
    }
    unpeek(net, peeked);
    if (net.tickev)
        tickrearm(net);
    readsessions(net);
    logstream() << "Took over: " << t.handoff.conns.size() << " connections (" << sessions << " sessions), "
                << net.sest->players.size() << " players, " << t.bytes << " bytes in " << ms(t.began) << "\n";
    logstream() << "First tick after the takeover, "
                << std::chrono::duration_cast<std::chrono::milliseconds>(ticked - t.began).count()
                << " ms after it began\n";
    // The moved copies of every connection's bytes are in the net now: what held them goes back
    // to the system, so a handover leaves the process no larger than a start would.
    std::vector<Moved>().swap(t.handoff.conns);
    malloc_trim(0);
    return "";
}

void takeoverdone(Takeover &t) {
    if (t.sock >= 0)
        close(t.sock);
    t.sock = -1;
}
