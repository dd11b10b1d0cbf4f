#include <algorithm>
#include <csignal>
#include <iostream>
#include <random>

#include <sys/prctl.h>
#include <unistd.h>

#include "handover.h"
#include "log.h"
#include "maze.h"
#include "net.h"
#include "notify.h"
#include "options.h"
#include "persist.h"
#include "reload.h"
#include "workers.h"

// Serves until stopped: the one process of old, or worker `self` of `crew`.
static int serve(const Options &opts, ServerState &sest, Takeover &taken, int argc, char **argv, Crew *crew,
                 uint32_t self) {
    bool taking = !opts.takeover.empty();
    event_base *eb = mkbase();
    if (!eb) {
        logstream() << "Could not create event_base. Exiting.\n";
        logflush();
        std::exit(-1);
    }
    Net net;
    net.adopt = taken.listeners;
    if (crew) {
        logshared();
        // The store's bound is the machine's: each worker keeps its share of it.
        sest.maxplayers = std::max<uint64_t>(1, (opts.maxplayers + crew->n - 1) / crew->n);
        // A successor has its players from the worker it takes over.
        if (!taking && !opts.statefile.empty() && !loadshare(opts.statefile, crew->n, self, sest))
            return 1;
        crewjoin(*crew, self, net);
        rng.mtwister.seed(std::random_device()()); // ids drawn apart from the other workers'
    }
    Netopts nopts;
    nopts.port = opts.port;
    nopts.io = opts.io;
    nopts.proxies = opts.proxies;
    // A successor reads its inbox once it serves: until then what waits there is its predecessor's.
    if (!netstart(net, sest, eb, nopts) || (!taking && !inboxstart(net))) {
        netstop(net);
        event_base_free(eb);
        return 1;
    }
    if (taking) {
        if (std::string why = serveinstead(net, taken); !why.empty()) {
            std::cerr << "mazeserver: could not take over: " << why << "; the old process serves on\n";
            netstop(net);
            event_base_free(eb);
            return 1;
        }
        logstream() << "Serving in place of the old process\n";
        // Its pid on the board, before the old worker may exit, tells the first process it serves.
        if (crew && !inboxstart(net)) {
            netstop(net);
            event_base_free(eb);
            return 1;
        }
    }
    Persist ps;
    if (!opts.statefile.empty())
        persiststart(ps, net, crew ? sharepath(opts.statefile, self) : opts.statefile, opts.stateinterval);
    Handover ho;
    if (!opts.statefile.empty())
        ho.persist = &ps;
    bool handing = !opts.handoversocket.empty() &&
                   handoverlisten(ho, net, crew ? sharepath(opts.handoversocket, self) : opts.handoversocket);
    // Workers' first process keeps the pid file and speaks for them all to the service manager.
    if (!crew && !opts.pidfile.empty())
        pidfilewrite(opts.pidfile);
    // A successor names itself the main process before the old one may exit (takeoverdone).
    if (!crew)
        notify(taking ? "MAINPID=" + std::to_string(getpid()) + "\nREADY=1" : "READY=1");
    if (taking)
        takeoverdone(taken);
    Reload rl;
    reloadstart(rl, net, argc, argv, handing ? opts.handoversocket : "");
    logflush();
    event_base_dispatch(eb);
    reloadstop(rl);
    handoverclose(ho);
    if (!crew && !opts.pidfile.empty() && !ho.done)
        pidfileremove(opts.pidfile);
    inboxstop(net);
    netstop(net);
    if (!opts.statefile.empty())
        persiststop(
            ps, !ho.done); // after netstop, so every player is without a session, as a load will have them
    event_base_free(eb);
    return 0;
}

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
    // Until the loop watches it, a reload asked for too early must not end the process either.
    signal(SIGHUP, SIG_IGN);

    ServerState sest;
    sest.maxplayers = opts.maxplayers;
    sest.quietlog = opts.quietlog;
    // Before any network set-up, so the maze dump is the first line of the log.
    Takeover taken;
    if (!opts.takeover.empty()) {
        if (!takeover(opts.takeover, sest, taken, opts.workers != 0))
            return 1;
    } else if (opts.statefile.empty())
        sest.campaign.push_back(mkroom(sest, RoomWidth, rng, logstream()));
    else if (!loadstate(opts.workers && !opts.statefresh ? neweststate(opts.statefile) : opts.statefile,
                        opts.statefresh, sest))
        return 1;
    if (opts.workers && !opts.statefile.empty() && opts.takeover.empty()) {
        // The maze is every worker's; each takes its players from the files itself, each time it starts.
        sest.players.clear();
        sest.idle = {};
    }
    drawsecret(sest);
    logflush();
    if (!opts.workers)
        return serve(opts, sest, taken, argc, argv, nullptr, 0);
    if (!opts.takeover.empty()) {
        // One worker's successor, started by the first process on a SIGHUP: it serves as that
        // worker, sharing the crew's board and channels, and is the first process's to watch.
        Crew crew;
        std::string why;
        if (opts.workers != WorkersAuto && opts.workers != taken.workers)
            why = "the running server has " + std::to_string(taken.workers) +
                  " workers, and this process was started for " + std::to_string(opts.workers);
        else
            crewtake(crew, taken.workers, taken.self, std::move(taken.crewfds), why);
        taken.crewfds.clear();
        if (!why.empty()) {
            std::cerr << "mazeserver: could not take over from " << opts.takeover << ": " << why << "\n";
            return 1;
        }
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        return serve(opts, sest, taken, argc, argv, &crew, taken.self);
    }

    // Every worker starts from this state: the one maze, and the secret its resume keys share.
    Crew crew;
    crew.n = crewsize(opts.workers);
    if (std::string why; !crewopen(crew, opts.port, why)) {
        logstream() << "Could not listen on port " << opts.port << " (IPv4): " << why << "\n";
        logstream() << "Couldn't create listener. Exiting.\n";
        logflush();
        return 1;
    }
    if (!opts.pidfile.empty())
        pidfilewrite(opts.pidfile);
    Reloadplan plan;
    if (!opts.handoversocket.empty()) {
        plan.socket = opts.handoversocket;
        plan.bin = binpath(argv[0]);
        plan.args = {plan.bin};
        for (std::string &a : successorargs(argc, argv, opts.handoversocket))
            plan.args.push_back(std::move(a));
    }
    int rc = supervise(
        crew, [&](uint32_t self) { return serve(opts, sest, taken, argc, argv, &crew, self); }, plan);
    if (!opts.pidfile.empty())
        pidfileremove(opts.pidfile);
    return rc;
}
