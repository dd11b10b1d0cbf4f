#include "listen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn.h"
#include "log.h"

Addr addrof(const sockaddr *sa) {
    Addr a;
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        a.family = 4;
        a.port = ntohs(in->sin_port);
        std::memcpy(a.ip.data(), &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        a.family = 6;
        a.port = ntohs(in6->sin6_port);
        std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    }
    return a;
}

static void onconnect(evconnlistener *, evutil_socket_t fd, sockaddr *address, int, void *ptr) {
    addconn(*static_cast<Net *>(ptr), fd, addrof(address));
}

static bool exhausted(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Both listeners draw on the same descriptors, so one pause serves them both; enabling one that
// was not paused changes nothing.
static void resumelisteners(evutil_socket_t, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    for (evconnlistener *listener : {net.listener, net.listener_v6})
        if (listener)
            evconnlistener_enable(listener);
}

// Out of descriptors, the pending connection stays queued and accept() fails again at once:
// stop listening for a moment so that closing connections can free descriptors.
static void pauselistener(evconnlistener *listener, Net &net, int err) {
    logstream() << "Out of descriptors accepting (" << err << " " << strerror(err)
                << "); pausing the listener.\n";
    evconnlistener_disable(listener);
    if (!net.acceptpause)
        net.acceptpause = evtimer_new(net.eb, resumelisteners, &net);
    timeval pause{0, AcceptPauseUs};
    if (!net.acceptpause || evtimer_add(net.acceptpause, &pause) != 0) {
        logstream() << "Could not arm the listener's pause: listening again at once\n";
        evconnlistener_enable(listener);
    }
    logsoon();
}

// Out of descriptors, a connection that has said nothing yet gives way to the new one, which the
// listener accepts on its next turn; only when none waits does the listener pause.
static void outofdescriptors(evconnlistener *listener, Net &net, int err) {
    if (!closeoldestwaiting(net))
        pauselistener(listener, net, err);
    logsoon();
}

void accept_error_cb(evconnlistener *listener, void *ptr) {
    event_base *base = evconnlistener_get_base(listener);
    int err = EVUTIL_SOCKET_ERROR();
    if (exhausted(err))
        return outofdescriptors(listener, *static_cast<Net *>(ptr), err);
    char line[256];
    snprintf(line, sizeof line, "Got an error %d (%s) on the listener. Shutting down.\n", err, strerror(err));
    logstream() << line;
    logsoon();
    event_base_loopexit(base, nullptr);
}

void accept_error_v6(evconnlistener *listener, void *ptr) {
    int err = EVUTIL_SOCKET_ERROR();
    if (exhausted(err))
        return outofdescriptors(listener, *static_cast<Net *>(ptr), err);
    logstream() << "Got an error " << err << " (" << strerror(err) << ") on the ipv6 listener. Moving on.\n";
    logsoon();
}

// The socket is made here rather than by the library, which says nothing of which step failed.
// The same options as the library's own: non-blocking, keep-alive (which accepted sockets
// inherit), a reusable address and, for IPv6, IPv6 only.
int mklistenfd(const sockaddr *sa, int socklen, bool v6only, bool reuseport, std::string &why) {
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("making its socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    auto fail = [&](const char *what) {
        why = std::string(what) + ": " + strerror(errno);
        close(fd);
        return -1;
    };
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        return fail("setting SO_KEEPALIVE");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("setting SO_REUSEADDR");
    if (reuseport && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return fail("setting SO_REUSEPORT");
    if (v6only && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return fail("setting IPV6_V6ONLY");
    if (bind(fd, sa, socklen) != 0)
        return fail("binding");
    return fd;
}

evconnlistener *mklistener(Net &net, const sockaddr *sa, int socklen, bool v6only, std::string &why) {
    int fd = mklistenfd(sa, socklen, v6only, false, why);
    if (fd < 0)
        return nullptr;
    evconnlistener *l = evconnlistener_new(net.eb, onconnect, &net, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                           ListenBacklog, fd);
    if (!l) {
        why = std::string("listening: ") + strerror(errno);
        close(fd);
    }
    return l;
}

evconnlistener *adoptlistener(Net &net, int fd) {
    return evconnlistener_new(net.eb, onconnect, &net, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                              ListenBacklog, fd);
}
