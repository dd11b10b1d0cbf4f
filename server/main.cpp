#include <csignal>
#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "consts.h"
#include "maze.h"
#include "net.h"
#include "options.h"

int main(int argc, char **argv) {
    Options opts;
    if (std::string why = parseoptions(argc, argv, opts); !why.empty()) {
        std::cerr << "mazeserver: " << why << "\n\n" << usage;
        return 2;
    }
    if (opts.help) {
        std::cout << usage;
        return 0;
    }

    // A write to a peer that has already reset must fail with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);

    ServerState sest;
    sest.maxplayers = opts.maxplayers;
    sest.dispatch_end = std::chrono::system_clock::now();
    sest.dispatch_start = sest.prev_dispatch_end = sest.prev_dispatch_start = sest.dispatch_end;
    sest.tick_mono = std::chrono::steady_clock::now(); // the first tick's dt counts from start-up

    // Before any network set-up, so the maze dump is the first line of the log.
    sest.campaign.push_back(mkroom(sest, RoomWidth, rng, logstream()));
    logflush();

    sest.eb = mkbase();
    if (!sest.eb) {
        logstream() << "Could not create event_base. Exiting.\n";
        logflush();
        std::exit(-1);
    }

    loginit(sest.eb);

    // One-shot: each tick arms the next (see dispatch).
    event *timerev = event_new(sest.eb, -1, EV_TIMEOUT, dispatch, &sest);
    event_priority_set(timerev, TickPriority);
    sest.tickev = timerev;
    sest.desired_dispatch_interval_us = TickUs;
    timeval dispatch_interval{0, static_cast<suseconds_t>(sest.desired_dispatch_interval_us)};
    event_add(timerev, &dispatch_interval);
    sest.tick_sched = std::chrono::steady_clock::now() + std::chrono::microseconds(TickUs);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(opts.port);
    evconnlistener *listener = mklistener(sest, reinterpret_cast<sockaddr *>(&sin), sizeof sin, 0);
    if (!listener) {
        logstream() << "Couldn't create listener. Exiting.\n";
        logflush();
        event_free(timerev);
        logdone();
        event_base_free(sest.eb);
        return 1;
    }
    evconnlistener_set_error_cb(listener, accept_error_cb);

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::", &sin6.sin6_addr);
    sin6.sin6_port = htons(opts.port);
    // IPv6-only, so it does not collide with the IPv4 listener on the same port.
    evconnlistener *listener_v6 =
        mklistener(sest, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6, LEV_OPT_BIND_IPV6ONLY);
    if (!listener_v6)
        logstream() << "Couldn't listen ipv6. Moving on...\n";
    else
        evconnlistener_set_error_cb(listener_v6, accept_error_v6);

    logflush();
    event_base_dispatch(sest.eb);

    while (!sest.connst.empty())
        disconnect(reinterpret_cast<bufferevent *>(sest.connst.begin()->first), sest);
    if (listener_v6)
        evconnlistener_free(listener_v6);
    evconnlistener_free(listener);
    event_free(timerev);
    logdone();
    event_base_free(sest.eb);
    return 0;
}
