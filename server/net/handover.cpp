#include "handover.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <event2/listener.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "persist.h"
#include "snapshot.h"

static constexpr std::string_view Magic = "MAZEHAND";
static constexpr size_t HelloBytes = 12, OfferBytes = 24, ConfirmBytes = 10;
// SCM_RIGHTS carries at most this many descriptors in one message (the kernel's SCM_MAX_FD).
static constexpr unsigned MaxFdsPerMessage = 253;
// The state of a million players is 25 MB; a length far beyond any store is a broken peer.
static constexpr uint64_t MaxOfferState = uint64_t{1} << 32;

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
        if (r == 0)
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

// The offer's whole exchange, on the accepted socket: the loop waits meanwhile, the listeners
// paused, for at most HandoverConfirmMs. Returns "" once the new process has confirmed.
static std::string offer(Handover &h, int fd) {
    Net &net = *h.net;
    timeouts(fd, HandoverHelloMs);
    std::string hello(HelloBytes, '\0');
    if (std::string why = readall(fd, hello.data(), hello.size(), "its hello"); !why.empty())
        return why;
    if (std::string_view(hello).substr(0, 8) != Magic)
        return "its hello is not a handover's";
    if (uint32_t v = static_cast<uint32_t>(get(hello, 8, 4)); v != HandoverVersion)
        return "it speaks handover version " + std::to_string(v) + ", this process " +
               std::to_string(HandoverVersion);
    std::vector<int> fds;
    for (evconnlistener *l : {net.listener, net.listener_v6})
        if (l)
            fds.push_back(evconnlistener_get_fd(l));
    if (fds.empty() || fds.size() > MaxFdsPerMessage)
        return "no listener to hand over";
    std::string state = encodestate(*net.sest);
    std::string head(Magic);
    put32(head, HandoverVersion);
    put32(head, static_cast<uint32_t>(fds.size()));
    put32(head, static_cast<uint32_t>(state.size()));
    put32(head, static_cast<uint32_t>(uint64_t{state.size()} >> 32));
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    iovec iov{head.data(), head.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    timeouts(fd, HandoverConfirmMs);
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        return errtext("sending the offer");
    if (std::string why = sendall(fd, state, "the state"); !why.empty())
        return why;
    std::string confirm(ConfirmBytes, '\0');
    if (std::string why = readall(fd, confirm.data(), confirm.size(), "confirming"); !why.empty())
        return why;
    if (confirm != std::string(Magic) + "OK")
        return "its confirmation is not a handover's";
    return "";
}

static void onhandover(evutil_socket_t lfd, short, void *ptr) {
    Handover &h = *static_cast<Handover *>(ptr);
    Net &net = *h.net;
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
    logstream() << "Process " << cred.pid << " asks to take over: pausing accepts\n";
    logflush();
    for (evconnlistener *l : {net.listener, net.listener_v6})
        if (l)
            evconnlistener_disable(l);
    std::string why = offer(h, fd);
    close(fd);
    if (!why.empty()) {
        for (evconnlistener *l : {net.listener, net.listener_v6})
            if (l)
                evconnlistener_enable(l);
        logstream() << "Handover to process " << cred.pid << " failed: " << why << "; serving on\n";
        logsoon();
        return;
    }
    logstream() << "Handed over to process " << cred.pid << ": ending the sessions here\n";
    h.done = true;
    if (h.persist)
        persistpause(*h.persist); // a write from here on could land after the new process's
    handoverclose(h);
    netdrain(net);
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
    if (h.ev)
        event_free(h.ev);
    h.ev = nullptr;
    if (h.fd >= 0)
        close(h.fd);
    h.fd = -1;
}

static std::string receive(const std::string &path, ServerState &sest, std::vector<int> &listeners,
                           int &conn) {
    sockaddr_un sa;
    if (!unixaddr(path, sa))
        return "the socket path is too long";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errtext("socket");
    auto fail = [&](std::string why) {
        for (int l : listeners)
            close(l);
        listeners.clear();
        close(fd);
        return why;
    };
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail(errtext("connecting to " + path));
    timeouts(fd, HandoverConfirmMs);
    std::string hello(Magic);
    put32(hello, HandoverVersion);
    if (std::string why = sendall(fd, hello, "the hello"); !why.empty())
        return fail(why);
    std::string head(OfferBytes, '\0');
    std::vector<char> control(CMSG_SPACE(sizeof(int) * MaxFdsPerMessage));
    iovec iov{head.data(), head.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    while ((n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL)) < 0 && errno == EINTR) {
    }
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
            for (size_t k = 0; k < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
                int l;
                memcpy(&l, CMSG_DATA(cm) + k * sizeof(int), sizeof l);
                listeners.push_back(l);
            }
    if (n < 0)
        return fail(errtext("reading the offer"));
    if (n != static_cast<ssize_t>(head.size()) || std::string_view(head).substr(0, 8) != Magic)
        return fail(n == 0
                        ? "the running server closed the socket: it refused the handover (its log says why)"
                        : "the offer is not a handover's");
    if (uint32_t v = static_cast<uint32_t>(get(head, 8, 4)); v != HandoverVersion)
        return fail("the running server speaks handover version " + std::to_string(v));
    uint64_t nfds = get(head, 12, 4), statelen = get(head, 16, 8);
    if (msg.msg_flags & MSG_CTRUNC || nfds != listeners.size() || nfds == 0 || nfds > 2)
        return fail("the offer promised " + std::to_string(nfds) + " listeners and carried " +
                    std::to_string(listeners.size()));
    if (statelen > MaxOfferState)
        return fail("the offer's state of " + std::to_string(statelen) + " bytes is beyond any store");
    std::string state(statelen, '\0');
    if (std::string why = readall(fd, state.data(), state.size(), "the state"); !why.empty())
        return fail(why);
    if (std::string why = decodestate(state, sest); !why.empty())
        return fail("the state is unusable: " + why);
    conn = fd;
    return "";
}

bool takeover(const std::string &path, ServerState &sest, std::vector<int> &listeners, int &conn) {
    if (std::string why = receive(path, sest, listeners, conn); !why.empty()) {
        std::cerr << "mazeserver: could not take over from " << path << ": " << why << "\n";
        return false;
    }
    for (const Room *room : sest.campaign)
        dumpmaze(*room, logstream());
    logstream() << "Took over from the server at " << path << ": " << sest.players.size()
                << " players, every one without a session\n";
    return true;
}

std::string confirmtakeover(int conn) {
    std::string why = sendall(conn, std::string(Magic) + "OK", "the confirmation");
    close(conn);
    return why;
}
