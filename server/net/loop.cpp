// The loop's pieces: the base, and what starts and stops the server on it.
#include <csignal>
#include <random>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "conn.h"
#include "listen.h"
#include "log.h"
#include "procfigs.h"
#include "ring.h"
#include "ringread.h"
#include "session.h"
#include "tick.h"

static std::random_device random_dev;
Rng rng{std::mt19937(random_dev())};

void drawsecret(ServerState &sest) {
    if (!sest.keysecret.empty())
        return;
    std::string secret(KeySecretBytes, '\0');
    // Up to 256 bytes come whole from a seeded pool; only a signal can cut the call short.
    ssize_t n;
    do
        n = getrandom(secret.data(), secret.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(secret.size())) {
        logstream() << "No secret for resume keys (getrandom: " << (n < 0 ? strerror(errno) : "short read")
                    << "): none are given out\n";
        return;
    }
    sest.keysecret = std::move(secret);
}

event_base *mkbase() {
    event_config *cfg = event_config_new();
    if (!cfg)
        return nullptr;
    // No precise timer: it costs a timerfd_settime on every wake-up of the loop, thousands a
    // second under load. The tick has a precise timer of its own; the loop's other timers are
    // deadlines and the log's write, for which a few milliseconds do not matter.
    // With thousands of connections ready at once, a pass over them all would hold a due tick
    // back by its whole length: check the timers again after a few milliseconds of callbacks.
    timeval check{0, PassCheckUs};
    event_config_set_max_dispatch_interval(cfg, &check, -1, TickPriority + 1);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    // Two queues: the tick first, then everything else (new events take the middle one, 1).
    if (base)
        event_base_priority_init(base, 2);
    return base;
}

// One signal begins a graceful stop; a second one, while it runs, ends the loop at once.
static void onstopsignal(evutil_socket_t sig, short, void *ptr) {
    Net &net = *static_cast<Net *>(ptr);
    if (net.stopping) {
        event_base_loopbreak(net.eb);
        return;
    }
    logstream() << "Got signal " << sig << ": stopping\n";
    netdrain(net);
    logsoon();
}

bool netstart(Net &net, ServerState &sest, event_base *eb, const Netopts &opts) {
    net.sest = &sest;
    net.eb = eb;
    net.proxies = opts.proxies;
    if (opts.signals) {
        net.sigterm = evsignal_new(eb, SIGTERM, onstopsignal, &net);
        net.sigint = evsignal_new(eb, SIGINT, onstopsignal, &net);
        if (!net.sigterm || !net.sigint || event_add(net.sigterm, nullptr) || event_add(net.sigint, nullptr))
            logstream() << "Could not watch SIGTERM and SIGINT: a stop will not be graceful\n";
    }
    loginit(eb, &sest.stats.logdropped);
    sest.readproc = readproc;
    if (!ringstart(net, opts.io)) {
        netstop(net);
        return false;
    }
    if (net.ring)
        readstart(net, opts.readbuffers);
    net.clock = mkclock(std::chrono::steady_clock::now(), Micros(TickUs));
    net.deadlineev = event_new(eb, -1, 0, ondeadline, &net);
    net.quietev = event_new(eb, -1, EV_PERSIST, onquiet, &net);
    timeval quiet = tvof(std::chrono::milliseconds(RefusalLogMs));
    if (!net.quietev || event_add(net.quietev, &quiet) != 0)
        logstream() << "Could not arm the refusals' timer: counts swallowed at a burst's end go unlogged\n";
    if (opts.timer && !tickstartup(net)) {
        netstop(net);
        return false;
    }

    if (!net.adopt.empty()) {
        // Taken over from a running server: its sockets, already bound and with their queues.
        net.listener = adoptlistener(net, net.adopt[0]);
        net.listener_v6 = net.adopt.size() > 1 ? adoptlistener(net, net.adopt[1]) : nullptr;
        if (!net.listener || (net.adopt.size() > 1 && !net.listener_v6)) {
            logstream() << "Couldn't adopt the listeners handed over. Exiting.\n";
            netstop(net);
            return false;
        }
        evconnlistener_set_error_cb(net.listener, accept_error_cb);
        if (net.listener_v6)
            evconnlistener_set_error_cb(net.listener_v6, accept_error_v6);
        logflush();
        return true;
    }

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(opts.loopback ? INADDR_LOOPBACK : INADDR_ANY);
    sin.sin_port = htons(opts.port);
    std::string why;
    net.listener = mklistener(net, reinterpret_cast<sockaddr *>(&sin), sizeof sin, false, why);
    if (!net.listener) {
        logstream() << "Could not listen on port " << opts.port << " (IPv4): " << why << "\n";
        logstream() << "Couldn't create listener. Exiting.\n";
        netstop(net);
        return false;
    }
    evconnlistener_set_error_cb(net.listener, accept_error_cb);
    if (opts.loopback)
        return true;

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::", &sin6.sin6_addr);
    sin6.sin6_port = htons(opts.port);
    // IPv6-only, so it does not collide with the IPv4 listener on the same port.
    net.listener_v6 = mklistener(net, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6, true, why);
    if (!net.listener_v6) {
        logstream() << "Could not listen on port " << opts.port << " (IPv6): " << why << "\n";
        logstream() << "Couldn't listen ipv6. Moving on...\n";
    } else
        evconnlistener_set_error_cb(net.listener_v6, accept_error_v6);
    logflush();
    return true;
}

static void closelisteners(Net &net) {
    if (net.acceptpause)
        event_free(net.acceptpause);
    net.acceptpause = nullptr;
    if (net.listener_v6)
        evconnlistener_free(net.listener_v6);
    if (net.listener)
        evconnlistener_free(net.listener);
    net.listener_v6 = net.listener = nullptr;
}

void netdrain(Net &net) {
    unthrottle(net); // a session that flooded is read to its close too
    net.stopping = true;
    closelisteners(net);
    if (net.tickev)
        event_del(net.tickev);
    if (net.tickbatchev)
        event_del(net.tickbatchev); // the players not yet sent this tick get their close frame instead
    std::vector<uint64_t> fresh;
    for (auto &[key, c] : net.conns) {
        if (c.closing)
            continue; // an answer on its way out: it half-closes once sent
        if (!(c.cs->connf & Connf::WSACCEPTED)) {
            fresh.push_back(key);
            continue;
        }
        // The player is freed now; what the peer still sends is read and dropped, and its
        // close, or its end of the stream, lets the connection go.
        Outcome o = goaway(*net.sest, *c.cs, std::chrono::steady_clock::now());
        c.closing = true;
        queue(c, o.out);
        if (!c.queued)
            shutdown(c.fd, SHUT_WR);
    }
    // A request half-sent gets no answer from a server on its way out.
    for (uint64_t key : fresh)
        disconnect(net.conns.at(key));
    if (net.conns.empty()) {
        event_base_loopexit(net.eb, nullptr);
        return;
    }
    timeval grace = tvof(std::chrono::milliseconds(StopGraceMs));
    event_base_loopexit(net.eb, &grace);
}

void netstop(Net &net) {
    while (!net.conns.empty())
        disconnect(net.conns.begin()->second);
    closelisteners(net);
    for (event *ev : {net.sigterm, net.sigint})
        if (ev)
            event_free(ev);
    net.sigterm = net.sigint = nullptr;
    tickshutdown(net);
    if (net.deadlineev)
        event_free(net.deadlineev);
    net.deadlineev = nullptr;
    if (net.quietev)
        event_free(net.quietev);
    net.quietev = nullptr;
    readstop(net);
    ringstop(net);
    logdone();
}

uint16_t netport(const Net &net) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(evconnlistener_get_fd(net.listener), reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}
