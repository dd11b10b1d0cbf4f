#include <csignal>

#include "log.h"
#include "maze.h"
#include "net.h"

int main() {
    // A write to a peer that has already reset must fail with EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);

    ServerState sest;
    // Before any network set-up, so the maze dump is the first line of the log.
    sest.campaign.push_back(mkroom(sest, RoomWidth, rng, logstream()));
    logflush();

    event_base *eb = mkbase();
    if (!eb) {
        logstream() << "Could not create event_base. Exiting.\n";
        logflush();
        std::exit(-1);
    }
    Net net;
    if (!netstart(net, sest, eb, Netopts{})) {
        event_base_free(eb);
        return 1;
    }
    event_base_dispatch(eb);
    netstop(net);
    event_base_free(eb);
    return 0;
}
