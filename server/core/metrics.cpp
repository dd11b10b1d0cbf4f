#include "metrics.h"

#include <sstream>

#include "reply.h"

// A family of series, one a process: `value` picks its figure out of each.
template <typename F>
static void family(std::ostream &o, const char *name, const char *type, const char *help,
                   const std::vector<Figures> &figs, bool labelled, F value) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    for (const Figures &f : figs) {
        o << name;
        if (labelled)
            o << "{worker=\"" << f.worker << "\"}";
        o << ' ' << value(f) << '\n';
    }
}

// The labels before `le` or `reason`: the worker's, and the comma after it.
static std::string lead(const Figures &f, bool labelled) {
    return labelled ? "worker=\"" + std::to_string(f.worker) + "\"," : "";
}

template <size_t N>
static void histogram(std::ostream &o, const char *name, const char *help, const std::vector<double> &le,
                      const std::vector<Figures> &figs, bool labelled,
                      const std::array<uint64_t, N> Figures::*counts, double Figures::*sum,
                      uint64_t Figures::*count) {
    o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " histogram\n";
    for (const Figures &f : figs) {
        uint64_t cumulative = 0;
        for (size_t i = 0; i <= le.size() && i < N; ++i) {
            cumulative += (f.*counts)[i];
            o << name << "_bucket{" << lead(f, labelled) << "le=\"";
            if (i < le.size())
                o << le[i];
            else
                o << "+Inf";
            o << "\"} " << cumulative << '\n';
        }
        std::string tail = labelled ? "{worker=\"" + std::to_string(f.worker) + "\"}" : "";
        o << name << "_sum" << tail << ' ' << f.*sum << '\n'
          << name << "_count" << tail << ' ' << f.*count << '\n';
    }
}

template <size_t N> static void copycounts(std::array<uint64_t, N> &to, const Histogram &h) {
    for (size_t i = 0; i < N && i < h.counts.size(); ++i)
        to[i] = h.counts[i];
}

Figures figuresof(const ServerState &sest) {
    Figures f;
    for (const auto &[key, cs] : sest.connst)
        f.sessions += cs.cpid != 0;
    const Stats &st = sest.stats;
    f.players = sest.players.size();
    f.connections = sest.connst.size();
    f.waiting = waiting(sest.lim);
    f.joins = st.joins;
    f.upgrades = st.upgrades;
    f.commands = st.commands;
    f.frames = st.frames;
    f.framesheld = st.framesheld;
    f.bytes = st.bytes;
    f.slowdrops = st.slowdrops;
    f.evictions = st.evictions;
    f.logdropped = st.logdropped;
    f.resumed = st.resumed;
    f.heldalive = st.heldalive;
    f.passed = st.passed;
    for (const auto &[reason, n] : st.refused) {
        size_t i = 0;
        while (i + 1 < RefusedReasons.size() && RefusedReasons[i] != reason)
            ++i;
        f.refused[i] += n;
    }
    copycounts(f.dur, st.tickdur);
    f.dursum = st.tickdur.sum;
    f.durcount = st.tickdur.count;
    copycounts(f.late, st.ticklate);
    f.latesum = st.ticklate.sum;
    f.latecount = st.ticklate.count;
    f.worst = st.tickworst.value();
    if (sest.readproc) {
        f.hasproc = true;
        f.proc = sest.readproc();
    }
    return f;
}

std::string metricstext(const std::vector<Figures> &figs, bool labelled) {
    static const Stats bounds; // the histograms' bucket bounds
    std::ostringstream o;
    o.precision(9);
    auto gauge = [&](const char *name, const char *help, auto value) {
        family(o, name, "gauge", help, figs, labelled, value);
    };
    auto counter = [&](const char *name, const char *help, auto value) {
        family(o, name, "counter", help, figs, labelled, value);
    };
    gauge("mazeserver_players", "Players kept for reconnection (joined and not given up).",
          [](const Figures &f) { return f.players; });
    gauge("mazeserver_sessions", "WebSocket sessions bound to a player.",
          [](const Figures &f) { return f.sessions; });
    gauge("mazeserver_connections", "Open client connections.",
          [](const Figures &f) { return f.connections; });
    gauge("mazeserver_waiting_connections", "Connections waiting for their first request.",
          [](const Figures &f) { return f.waiting; });
    counter("mazeserver_joins_total", "Join requests served.", [](const Figures &f) { return f.joins; });
    counter("mazeserver_upgrades_total", "WebSocket sessions bound to their player.",
            [](const Figures &f) { return f.upgrades; });
    counter("mazeserver_commands_total", "Steering commands applied to a player.",
            [](const Figures &f) { return f.commands; });
    counter("mazeserver_frames_sent_total", "Roomdata frames queued to players.",
            [](const Figures &f) { return f.frames; });
    counter(
        "mazeserver_frames_held_total",
        "Roomdata frames their socket did not take whole in their tick: late, or lost with a slow reader.",
        [](const Figures &f) { return f.framesheld; });
    counter("mazeserver_sent_bytes_total", "Bytes queued to clients.",
            [](const Figures &f) { return f.bytes; });
    counter("mazeserver_slow_readers_dropped_total", "Connections dropped for not reading.",
            [](const Figures &f) { return f.slowdrops; });
    counter("mazeserver_players_evicted_total", "Players without a session given up to make room for a join.",
            [](const Figures &f) { return f.evictions; });
    counter("mazeserver_log_lines_dropped_total", "Log lines dropped because the log's reader fell behind.",
            [](const Figures &f) { return f.logdropped; });
    counter("mazeserver_players_resumed_total",
            "Players handed to a newcomer with their id because their session went silent.",
            [](const Figures &f) { return f.resumed; });
    counter("mazeserver_held_upgrades_refused_total",
            "Upgrades held while the player's session was asked, refused because it answered.",
            [](const Figures &f) { return f.heldalive; });
    counter("mazeserver_passed_total", "Connections passed on to the worker that plays the player they name.",
            [](const Figures &f) { return f.passed; });
    o << "# HELP mazeserver_refused_total Connections and first requests refused, by reason.\n"
         "# TYPE mazeserver_refused_total counter\n";
    for (const Figures &f : figs)
        for (size_t i = 0; i < RefusedReasons.size(); ++i)
            if (f.refused[i])
                o << "mazeserver_refused_total{" << lead(f, labelled) << "reason=\"" << RefusedReasons[i]
                  << "\"} " << f.refused[i] << '\n';
    histogram(o, "mazeserver_tick_duration_seconds", "Time one tick took.", bounds.tickdur.le, figs, labelled,
              &Figures::dur, &Figures::dursum, &Figures::durcount);
    histogram(o, "mazeserver_tick_lateness_seconds", "How late each tick started against its schedule.",
              bounds.ticklate.le, figs, labelled, &Figures::late, &Figures::latesum, &Figures::latecount);
    gauge("mazeserver_tick_duration_worst_seconds", "The longest of the last 2 to 4 s of ticks.",
          [](const Figures &f) { return f.worst; });
    if (!figs.empty() && figs.front().hasproc) {
        gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
              [](const Figures &f) { return f.proc.rss; });
        gauge("process_open_fds", "Number of open file descriptors.",
              [](const Figures &f) { return f.proc.fds; });
        gauge("process_max_fds", "Maximum number of open file descriptors.",
              [](const Figures &f) { return f.proc.maxfds; });
        counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                [](const Figures &f) { return f.proc.cpu; });
    }
    return o.str();
}

std::string metricsreply(const ServerState &sest) {
    Figures ours = figuresof(sest);
    std::string body =
        sest.crewfigures ? metricstext(sest.crewfigures(ours), true) : metricstext({ours}, false);
    return httpok(Head::PLAIN, "text/plain; version=0.0.4; charset=utf-8", body);
}
