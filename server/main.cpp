#include <csignal>
#include <iostream>

#include "log.h"
#include "maze.h"
#include "net.h"
#include "options.h"
#include "persist.h"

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
    sest.quietlog = opts.quietlog;
    // Before any network set-up, so the maze dump is the first line of the log.
    if (opts.statefile.empty())
        sest.campaign.push_back(mkroom(sest, RoomWidth, rng, logstream()));
    else if (!loadstate(opts.statefile, opts.statefresh, sest))
        return 1;
    logflush();

    event_base *eb = mkbase();
    if (!eb) {
        logstream() << "Could not create event_base. Exiting.\n";
        logflush();
        std::exit(-1);
    }
    Net net;
    Netopts nopts;
    nopts.port = opts.port;
    nopts.io = opts.io;
    nopts.proxies = opts.proxies;
    if (!netstart(net, sest, eb, nopts)) {
        event_base_free(eb);
        return 1;
    }
    Persist ps;
    if (!opts.statefile.empty())
        persiststart(ps, net, opts.statefile, opts.stateinterval);
    event_base_dispatch(eb);
    netstop(net);
    if (!opts.statefile.empty())
        persiststop(ps); // after netstop, so every player is without a session, as a load will have them
    event_base_free(eb);
    return 0;
}
