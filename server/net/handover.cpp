#include "handover.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <event2/buffer.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "conn.h"
#include "log.h"
#include "persist.h"
#include "ringread.h"
#include "snapshot.h"
#include "tick.h"

static constexpr std::string_view Magic = "MAZEHAND";
static constexpr size_t HelloBytes = 12, OfferBytes = 28, ConfirmBytes = 10;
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

// Whole reads and writes on a blocking socket whose timeouts bound each call.
static std::string readall(int fd, char *p, size_t n, const char *what) {
    for (size_t done = 0; done < n;) {
        ssize_t r = recv(fd, p + done, n - done, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 || (r < 0 && errno == ECONNRESET)) // a process that exits with bytes unread resets
            return std::string("the other process closed the socket before ") + what;
        if (r < 0)
            return errtext(std::string("reading ") + what);
        done += r;
    }
    return "";
}

static std::string sendall(int fd, std::string_view bytes, const char *what) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
            return std::string("the other process closed the socket during ") + what;
        if (r <= 0)
            return errtext(std::string("sending ") + what);
        done += r;
    }
    return "";
}

static void timeouts(int fd, unsigned ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
static std::string sendfds(int sock, const std::vector<int> &fds) {
    std::vector<char> control(CMSG_SPACE(sizeof(int) * MaxFdsPerMessage));
    for (size_t at = 0; at < fds.size(); at += MaxFdsPerMessage) {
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
        ssize_t r;
        while ((r = sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
            return "the other process closed the socket during the descriptors";
        if (r != 1)
            return errtext("sending the descriptors");
    }
    return "";
}

// Receives `n` descriptors sent by sendfds into fds. Each one taken is kept in fds, so that a
// failure part of the way closes them all.
static std::string recvfds(int sock, size_t n, std::vector<int> &fds) {
    std::vector<char> control(CMSG_SPACE(sizeof(int) * MaxFdsPerMessage));
    while (fds.size() < n) {
        char byte;
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t r;
        while ((r = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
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
    }
    return "";
}

// What the old process stopped while it offered: given back when the offer fails.
struct Paused {
    std::vector<uint64_t> reading; // connections the loop was reading
};

static Paused pause(Net &net) {
    Paused p;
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

struct Offered {
    size_t conns = 0, sessions = 0, players = 0, bytes = 0;
    // Where the time went, for the log: the tick finished, the reads stopped, the offer
    // packed and sent, then the new process's setup until it was ready.
    std::string ticked, stopped, sent;
};

// From the hello on, with the loop standing still: the offer, and the new process's "OK".
// Returns "" once it has been sent "GO".
static std::string offer(Handover &h, int fd, Offered &o) {
    Net &net = *h.net;
    timeouts(fd, HandoverConfirmMs);
    std::string hello(HelloBytes, '\0');
    if (std::string why = readall(fd, hello.data(), hello.size(), "its hello"); !why.empty())
        return why;
    if (std::string_view(hello).substr(0, 8) != Magic)
        return "its hello is not a handover's";
    if (uint32_t v = static_cast<uint32_t>(get(hello, 8, 4)); v != HandoverVersion)
        return "it speaks handover version " + std::to_string(v) + ", this process " +
               std::to_string(HandoverVersion);
    if (net.stopping)
        return "this process is stopping";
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
    Mono began = Mono::clock::now();
    Paused paused = pause(net);
    o.ticked = ms(began);
    began = Mono::clock::now();
    auto fail = [&](std::string why) {
        resume(net, paused);
        return why;
    };
    bool quiet = readquiesce(net, QuiesceMs);
    o.stopped = ms(began);
    began = Mono::clock::now();
    if (!quiet)
        return fail("io_uring did not call every session's receive back within " + std::to_string(QuiesceMs) +
                    " ms");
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
    put32(head, HandoverVersion);
    put32(head, static_cast<uint32_t>(nlisteners));
    put32(head, static_cast<uint32_t>(ho.conns.size()));
    put32(head, static_cast<uint32_t>(state.size()));
    put32(head, static_cast<uint32_t>(uint64_t{state.size()} >> 32));
    std::string why = sendall(fd, head, "the offer");
    if (why.empty())
        why = sendfds(fd, fds);
    if (why.empty())
        why = sendall(fd, state, "the handoff");
    o.sent = ms(began);
    std::string ready(ConfirmBytes, '\0');
    if (why.empty())
        why = readall(fd, ready.data(), ready.size(), "saying it is ready");
    if (why.empty() && ready != std::string(Magic) + "OK")
        why = "its word that it is ready is not a handover's";
    if (why.empty() && h.persist)
        persisthalt(*h.persist, "for the handover");
    if (why.empty())
        why = sendall(fd, std::string(Magic) + "GO", "the go-ahead");
    return why.empty() ? "" : fail(why);
}

static void endpeer(Handover &h) {
    if (h.peerev)
        event_free(h.peerev);
    h.peerev = nullptr;
    if (h.peer >= 0)
        close(h.peer);
    h.peer = -1;
}

// After "GO": until the new process closes the socket, having named itself to its supervisors.
// Bounded by the socket's timeout; the sockets are the new process's either way.
static void waitclose(int fd, int pid) {
    char byte;
    ssize_t r;
    while ((r = recv(fd, &byte, 1, 0)) > 0 || (r < 0 && errno == EINTR)) {
    }
    if (r < 0)
        logstream() << "Process " << pid
                    << " kept the handover socket open after the go-ahead: " << strerror(errno)
                    << "; leaving all the same\n";
}

// The asking process's hello has come, or not in time.
static void onhello(evutil_socket_t fd, short what, void *ptr) {
    Handover &h = *static_cast<Handover *>(ptr);
    Net &net = *h.net;
    int pid = h.peerpid;
    if (what & EV_TIMEOUT) {
        logstream() << "Handover to process " << pid << " failed: it sent no hello within " << HandoverHelloMs
                    << " ms; serving on\n";
        endpeer(h);
        logsoon();
        return;
    }
    Mono began = Mono::clock::now();
    Offered o;
    std::string why = offer(h, fd, o);
    std::string took = ms(began);
    if (why.empty())
        waitclose(fd, pid);
    endpeer(h);
    if (!why.empty()) {
        logstream() << "Handover to process " << pid << " failed: " << why << "; serving on\n";
        logsoon();
        return;
    }
    logstream() << "Handed over to process " << pid << ": " << o.conns << " connections (" << o.sessions
                << " sessions), " << o.players << " players, " << o.bytes << " bytes in " << took
                << " (tick finished in " << o.ticked << ", reads stopped in " << o.stopped << ", sent in "
                << o.sent << ")"
                << "\n";
    h.done = true;
    if (h.persist)
        persistpause(*h.persist); // a write from here on could land after the new process's
    handoverclose(h);
    // Nothing more is said to anyone: the sockets are the new process's now, and closing this
    // process's descriptors for them leaves them open.
    event_base_loopbreak(net.eb);
    logsoon();
}

static void onhandover(evutil_socket_t lfd, short, void *ptr) {
    Handover &h = *static_cast<Handover *>(ptr);
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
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
    if (h.peer >= 0) {
        logstream() << "Refusing a handover to process " << cred.pid << ": process " << h.peerpid
                    << " is taking over already\n";
        close(fd);
        logsoon();
        return;
    }
    // The loop serves on until the hello comes: a new process may take a while to start.
    h.peer = fd;
    h.peerpid = cred.pid;
    h.peerev = event_new(h.net->eb, fd, EV_READ, onhello, &h);
    timeval tv = tvof(std::chrono::milliseconds(HandoverHelloMs));
    if (!h.peerev || event_add(h.peerev, &tv) != 0) {
        logstream() << "Refusing a handover to process " << cred.pid << ": no event for it\n";
        endpeer(h);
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
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(h.fd, 1) != 0) {
        logstream() << "Could not make the handover socket " << path << ": " << strerror(errno) << "\n";
        handoverclose(h);
        return false;
    }
    h.ev = event_new(net.eb, h.fd, EV_READ | EV_PERSIST, onhandover, &h);
    if (!h.ev || event_add(h.ev, nullptr) != 0) {
        logstream() << "Could not watch the handover socket\n";
        handoverclose(h);
        return false;
    }
    logstream() << "Listening for a handover on " << path << "\n";
    return true;
}

void handoverclose(Handover &h) {
    endpeer(h);
    if (h.ev)
        event_free(h.ev);
    h.ev = nullptr;
    if (h.fd >= 0)
        close(h.fd);
    h.fd = -1;
}

static std::string receive(const std::string &path, ServerState &sest, Takeover &t) {
    sockaddr_un sa;
    if (!unixaddr(path, sa))
        return "the socket path is too long";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errtext("socket");
    t.sock = fd;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return errtext("connecting to " + path);
    timeouts(fd, HandoverConfirmMs);
    std::string hello(Magic);
    put32(hello, HandoverVersion);
    if (std::string why = sendall(fd, hello, "the hello"); !why.empty())
        return why;
    std::string head(OfferBytes, '\0');
    if (std::string why = readall(fd, head.data(), head.size(), "the offer"); !why.empty())
        return why.find("closed") != std::string::npos
                   ? "the running server closed the socket: it refused the handover (its log says why)"
                   : why;
    if (std::string_view(head).substr(0, 8) != Magic)
        return "the offer is not a handover's";
    if (uint32_t v = static_cast<uint32_t>(get(head, 8, 4)); v != HandoverVersion)
        return "the running server speaks handover version " + std::to_string(v) + ", this build " +
               std::to_string(HandoverVersion);
    uint64_t nlisteners = get(head, 12, 4), nconns = get(head, 16, 4), len = get(head, 20, 8);
    if (nlisteners == 0 || nlisteners > 2 || nconns > MaxOfferConns || len > MaxOfferState)
        return "the offer promised " + std::to_string(nlisteners) + " listeners, " + std::to_string(nconns) +
               " connections and " + std::to_string(len) + " bytes";
    std::vector<int> fds;
    std::string why = recvfds(fd, nlisteners + nconns, fds);
    t.listeners.assign(fds.begin(), fds.begin() + std::min<size_t>(fds.size(), nlisteners));
    if (fds.size() > nlisteners)
        t.conns.assign(fds.begin() + nlisteners, fds.end());
    if (!why.empty())
        return why;
    std::string state(len, '\0');
    if (std::string why = readall(fd, state.data(), state.size(), "the handoff"); !why.empty())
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
    if (t.sock >= 0)
        close(t.sock);
    t = Takeover{};
}

bool takeover(const std::string &path, ServerState &sest, Takeover &t) {
    t.began = Mono::clock::now();
    if (std::string why = receive(path, sest, t); !why.empty()) {
        giveup(t);
        std::cerr << "mazeserver: could not take over from " << path << ": " << why << "\n";
        return false;
    }
    for (const Room *room : sest.campaign)
        dumpmaze(*room, logstream());
    return true;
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
    std::string why = sendall(t.sock, std::string(Magic) + "OK", "saying this process is ready");
    std::string go(ConfirmBytes, '\0');
    if (why.empty())
        why = readall(t.sock, go.data(), go.size(), "the go-ahead");
    if (why.empty() && go != std::string(Magic) + "GO")
        why = "the go-ahead is not a handover's";
    if (!why.empty()) {
        takeoverdone(t);
        return why;
    }
    // The schedule goes on where the old process left it, and sessions are read in bulk again.
    net.clock = t.handoff.clock;
    net.takeoverbegan = t.began;
    if (net.tickev)
        tickrearm(net);
    readsessions(net);
    logstream() << "Took over: " << t.handoff.conns.size() << " connections (" << sessions << " sessions), "
                << net.sest->players.size() << " players, " << t.bytes << " bytes in " << ms(t.began) << "\n";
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
