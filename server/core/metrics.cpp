#include "metrics.h"

#include <sstream>

#include "reply.h"

template <typename V>
static void metric(std::ostream &o, const char *name, const char *type, const char *help, V v) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
      << name << ' ' << v << '\n';
}

static void histogram(std::ostream &o, const char *name, const char *help, const Histogram &h) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " histogram\n";
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= h.le.size(); ++i) {
        cumulative += h.counts[i];
        o << name << "_bucket{le=\"";
        if (i < h.le.size())
            o << h.le[i];
        else
            o << "+Inf";
        o << "\"} " << cumulative << '\n';
    }
    o << name << "_sum " << h.sum << '\n' << name << "_count " << h.count << '\n';
}

std::string metricsreply(const ServerState &sest) {
    std::ostringstream o;
    o.precision(9);
    uint64_t bound = 0;
    for (const auto &[key, cs] : sest.connst)
        bound += cs.cpid != 0;
    const Stats &st = sest.stats;
    metric(o, "mazeserver_players", "gauge", "Players kept for reconnection (joined and not given up).",
           sest.players.size());
    metric(o, "mazeserver_sessions", "gauge", "WebSocket sessions bound to a player.", bound);
    metric(o, "mazeserver_connections", "gauge", "Open client connections.", sest.connst.size());
    metric(o, "mazeserver_waiting_connections", "gauge", "Connections waiting for their first request.",
           waiting(sest.lim));
    metric(o, "mazeserver_joins_total", "counter", "Join requests served.", st.joins);
    metric(o, "mazeserver_upgrades_total", "counter", "WebSocket sessions bound to their player.",
           st.upgrades);
    metric(o, "mazeserver_commands_total", "counter", "Steering commands applied to a player.", st.commands);
    metric(o, "mazeserver_frames_sent_total", "counter", "Roomdata frames queued to players.", st.frames);
    metric(o, "mazeserver_frames_held_total", "counter",
           "Roomdata frames their socket did not take whole in their tick: late, or lost with a slow reader.",
           st.framesheld);
    metric(o, "mazeserver_sent_bytes_total", "counter", "Bytes queued to clients.", st.bytes);
    metric(o, "mazeserver_slow_readers_dropped_total", "counter", "Connections dropped for not reading.",
           st.slowdrops);
    metric(o, "mazeserver_players_evicted_total", "counter",
           "Players without a session given up to make room for a join.", st.evictions);
    metric(o, "mazeserver_log_lines_dropped_total", "counter",
           "Log lines dropped because the log's reader fell behind.", st.logdropped);
    metric(o, "mazeserver_players_resumed_total", "counter",
           "Players handed to a newcomer with their id because their session went silent.", st.resumed);
    metric(o, "mazeserver_held_upgrades_refused_total", "counter",
           "Upgrades held while the player's session was asked, refused because it answered.", st.heldalive);
    o << "# HELP mazeserver_refused_total Connections and first requests refused, by reason.\n"
         "# TYPE mazeserver_refused_total counter\n";
    for (const auto &[reason, n] : st.refused)
        o << "mazeserver_refused_total{reason=\"" << reason << "\"} " << n << '\n';
    histogram(o, "mazeserver_tick_duration_seconds", "Time one tick took.", st.tickdur);
    histogram(o, "mazeserver_tick_lateness_seconds", "How late each tick started against its schedule.",
              st.ticklate);
    metric(o, "mazeserver_tick_duration_worst_seconds", "gauge", "The longest of the last 2 to 4 s of ticks.",
           st.tickworst.value());
    if (sest.readproc) {
        Procfigs p = sest.readproc();
        metric(o, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.rss);
        metric(o, "process_open_fds", "gauge", "Number of open file descriptors.", p.fds);
        metric(o, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxfds);
        metric(o, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               p.cpu);
    }
    return httpok(Head::PLAIN, "text/plain; version=0.0.4; charset=utf-8", o.str());
}
