/*
 * Turns a command line into link settings and decides the fate of each packet from them. parseopts
 * fills an Opts whose Dirconf values have the form that admit reads from a Link: nanoseconds,
 * probabilities and bytes per second. For each packet, flowkey gives the key under which admit
 * keeps departures in order, and admit updates the Link's queue, order record and counters, which
 * statsjson prints. Time and randomness come in as arguments, so the same calls with the same
 * engine state give the same verdicts.
 */
#include "linkcore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

// The defaults and profile figures are written out by hand here, so a change to Opts, Dirconf or
// the profile table needs the same change in this text.
const char *const usage =
    "usage: linkem --a NETNS --b NETNS [--a-addr IP] [--b-addr IP] [--profile NAME]\n"
    "              [--delay MS] [--jitter MS] [--loss PCT] [--rate BYTES_PER_S] [--limit PACKETS]\n"
    "              [--order flow|link|none] [--seed N] [--control PATH]\n"
    "\n"
    "Joins two network namespaces with a TUN device in each and passes every packet from one to\n"
    "the other after a delay, perhaps losing it on the way. Each device gets its side's address\n"
    "with the other side's as its point-to-point peer.\n"
    "\n"
    "  --a NETNS, --b NETNS  the namespaces: a file (/proc/PID/ns/net) or a name from `ip netns`\n"
    "  --a-addr IP           side a's IPv4 address (default 10.77.0.1)\n"
    "  --b-addr IP           side b's (default 10.77.0.2)\n"
    "  --profile NAME        wan: 40 +- 10 ms each way; lossy: wan with 2 % loss each way;\n"
    "                        far: 150 +- 50 ms each way; farlossy: far with 5 % loss each way\n"
    "  --delay MS            one-way delay (default 0)\n"
    "  --jitter MS           each packet's delay is uniform within delay +- this (default 0)\n"
    "  --loss PCT            each packet is lost with this probability (default 0)\n"
    "  --rate BYTES_PER_S    serialise packets at this rate (default 0: no limit)\n"
    "  --limit PACKETS       packets queued for serialisation; more are dropped (default 1000)\n"
    "  --order flow          a packet never leaves before an earlier one of its flow (TCP\n"
    "                        connection, UDP pair); flows draw their delays apart (the default)\n"
    "  --order link          ... nor before any earlier one: one order for all, as one shared path\n"
    "  --order none          jitter reorders packets freely, as netem does\n"
    "  --seed N              seed of the loss and jitter draws (default: random)\n"
    "  --control PATH        a Unix datagram socket taking \"cut [ab|ba]\", \"restore [ab|ba]\" and\n"
    "                        \"stats\"; each is answered to a bound sender\n"
    "\n"
    "Link options take one value for both ways or two, a to b first: --loss 5,0. A profile sets\n"
    "the link first; options given beside it override it. SIGUSR1 cuts both ways, SIGUSR2\n"
    "restores them: packets vanish, nothing is answered. The line \"ready ...\" on stdout says the\n"
    "devices are up; SIGTERM or SIGINT ends the link and prints its counters as JSON on stdout.\n";

// --- options ---

static bool number(std::string_view s, double lo, double hi, double &out) {
    // strtod reads up to a terminating NUL, which a string_view cut out of "5,0" does not have,
    // hence the copy.
    std::string z(s);
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(z.c_str(), &end);
    // Text left after the number (*end), as in "5x", is refused, as are overflow such as "1e999"
    // and "nan" or "inf". out is written only on success.
    if (z.empty() || errno || *end || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// "X" for both ways or "X,Y", a to b first.
static bool pair(std::string_view s, double lo, double hi, double out[2]) {
    size_t comma = s.find(',');
    if (comma == std::string_view::npos) {
        if (!number(s, lo, hi, out[0]))
            return false;
        out[1] = out[0];
        return true;
    }
    // "5,0" gives out[0] = 5 and out[1] = 0. "5," fails on its empty second half, and "5,0,1"
    // fails because "0,1" is not one number. When the second half fails, out[0] may already be
    // set.
    return number(s.substr(0, comma), lo, hi, out[0]) && number(s.substr(comma + 1), lo, hi, out[1]);
}

static int64_t msns(double ms) {
    return std::llround(ms * 1e6);
}

static const Profile *findprofile(std::string_view name) {
    // The pointer leads into the constant table, so it stays valid for the whole run; null means
    // that no name matched exactly.
    for (const Profile &p : profiles)
        if (name == p.name)
            return &p;
    return nullptr;
}

std::string nspath(const std::string &arg) {
    // "red" becomes "/run/netns/red", while "/proc/12/ns/net" stays as it is; a file in the
    // current directory needs "./" before it.
    return arg.find('/') == std::string::npos ? "/run/netns/" + arg : arg;
}

// Works in stages: collect names and values, apply the profile, apply the other options over it,
// then check the result as a whole. On an error o may be partly filled.
std::string parseopts(int argc, char **argv, Opts &o) {
    struct Given {
        std::string name, val;
    };
    std::vector<Given> given;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string name(arg), val;
        bool hasval = false;
        // Splits "--loss=5,0" at the first '=', so a value may itself contain that sign.
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            val = arg.substr(eq + 1);
            hasval = true;
        }
        if (name == "--help" || name == "-h") {
            if (hasval)
                return name + " takes no value";
            o.help = true;
            continue;
        }
        static const char *const valued[] = {"--a",     "--b",       "--a-addr", "--b-addr", "--profile",
                                             "--delay", "--jitter",  "--loss",   "--rate",   "--limit",
                                             "--seed",  "--control", "--order"};
        if (std::find_if(std::begin(valued), std::end(valued), [&](const char *v) { return name == v; }) ==
            std::end(valued))
            return "unknown option '" + name + "'";
        if (!hasval) {
            if (i + 1 >= argc)
                return name + " needs a value";
            // Stepping i here keeps the loop from reading the value as the next option.
            val = argv[++i];
        }
        for (const Given &g : given)
            if (g.name == name)
                return name + " is given twice";
        given.push_back({name, val});
    }
    // Help skips the checks on values and required options, but an unknown, repeated or incomplete
    // option has already been reported by now.
    if (o.help)
        return "";
    // The profile first, so that the options beside it override it wherever they stand.
    for (const Given &g : given) {
        if (g.name != "--profile")
            continue;
        const Profile *p = findprofile(g.val);
        if (!p)
            return "--profile wants wan, lossy, far or farlossy, not '" + g.val + "'";
        o.profile = p->name;
        for (Dirconf &d : o.dir) {
            d.delay = msns(p->delayms);
            d.jitter = msns(p->jitterms);
            d.loss = p->losspct / 100;
        }
    }
    // A --profile entry matches no branch below, having been applied above.
    for (const Given &g : given) {
        double v[2];
        if (g.name == "--a" || g.name == "--b" || g.name == "--control") {
            if (g.val.empty())
                return g.name + " needs a value";
            (g.name == "--a" ? o.a : g.name == "--b" ? o.b : o.control) = g.val;
        } else if (g.name == "--a-addr" || g.name == "--b-addr") {
            (g.name == "--a-addr" ? o.aaddr : o.baddr) = g.val;
        } else if (g.name == "--delay" || g.name == "--jitter") {
            // A minute is far beyond any path on Earth; past it a typo is likelier than a link.
            if (!pair(g.val, 0, 60000, v))
                return g.name + " wants milliseconds from 0 to 60000, or two of them, not '" + g.val + "'";
            for (int d : {Dir::AB, Dir::BA})
                (g.name == "--delay" ? o.dir[d].delay : o.dir[d].jitter) = msns(v[d]);
        } else if (g.name == "--loss") {
            if (!pair(g.val, 0, 100, v))
                return "--loss wants a percentage from 0 to 100, or two of them, not '" + g.val + "'";
            for (int d : {Dir::AB, Dir::BA})
                o.dir[d].loss = v[d] / 100;
        } else if (g.name == "--rate") {
            // Below a packet's worth a second a full-size packet would wait more than a second.
            if (!pair(g.val, 0, 1e12, v) || (v[0] > 0 && v[0] < Mtu) || (v[1] > 0 && v[1] < Mtu))
                return "--rate wants bytes per second, 0 or from 1500, or two of them, not '" + g.val + "'";
            for (int d : {Dir::AB, Dir::BA})
                o.dir[d].rate = v[d];
        } else if (g.name == "--limit") {
            // pair accepts fractions, so the floor comparison turns away "1.5". The lower bound of
            // 1 matters to admit: with a limit of 0 and a rate set, it would drop every packet.
            if (!pair(g.val, 1, HeldMax, v) || v[0] != std::floor(v[0]) || v[1] != std::floor(v[1]))
                return "--limit wants a number of packets from 1 to " + std::to_string(HeldMax) +
                       ", or two of them, not '" + g.val + "'";
            for (int d : {Dir::AB, Dir::BA})
                o.dir[d].limit = static_cast<long>(v[d]);
        } else if (g.name == "--order") {
            if (g.val != "flow" && g.val != "link" && g.val != "none")
                return "--order wants flow, link or none, not '" + g.val + "'";
            o.order = g.val == "flow" ? Order::FLOW : g.val == "link" ? Order::LINK : Order::NONE;
        } else if (g.name == "--seed") {
            char *end = nullptr;
            errno = 0;
            unsigned long long s = std::strtoull(g.val.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the value round, so "-1" would otherwise
            // become the largest seed.
            if (g.val.empty() || g.val[0] == '-' || errno || *end)
                return "--seed wants a whole number from 0, not '" + g.val + "'";
            o.seed = s;
            // Tells a given seed of 0 from no seed at all.
            o.seeded = true;
        }
    }
    if (o.a.empty() || o.b.empty())
        return "--a and --b are required";
    // Checked on the final values, since profile and options mix: "--profile wan --delay 5" keeps
    // the profile's 10 ms jitter and is refused here.
    for (int d : {Dir::AB, Dir::BA})
        if (o.dir[d].jitter > o.dir[d].delay) // a delay below zero would send packets before they came
            return "the jitter must not exceed the delay";
    return "";
}

// --- the link ---

// 53 random bits, uniform in [0, 1): the same draws on every platform, unlike std's distributions.
static double unit(std::mt19937_64 &rng) {
    // A double holds 53 bits exactly, so the result never rounds up to 1. admit depends on that:
    // with a loss of 1 every draw is below it.
    return static_cast<double>(rng() >> 11) * 0x1p-53;
}

static uint64_t load32(const uint8_t *p) {
    // Reads network byte order. Widening first keeps the top byte's shift clear of the sign bit
    // and lets flowkey shift the result by another 32.
    return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
}

uint64_t flowkey(const uint8_t *p, size_t n) {
    // 20 bytes is the shortest IPv4 header, and the reads at fixed offsets below rely on this
    // check.
    if (n < 20 || p[0] >> 4 != 4)
        return 0;
    size_t ihl = (p[0] & 15u) * 4;
    uint8_t proto = p[9];
    // The mask leaves out the don't-fragment bit, which ordinary packets carry. The first fragment
    // has ports but counts as a fragment too, or it would land in another flow than the rest of
    // its packet.
    bool fragment = (p[6] & 0x3F) != 0 || p[7] != 0; // more fragments, or an offset
    uint64_t ports = 0;
    // The header length varies with IP options, so the ports' place does too; the last condition
    // keeps the four-byte read inside the packet.
    if ((proto == 6 || proto == 17) && !fragment && ihl >= 20 && n >= ihl + 4)
        ports = load32(p + ihl);
    // The addresses fill the key; protocol and ports are spread over it by a golden-ratio multiply.
    return (load32(p + 12) << 32 | load32(p + 16)) ^ ((uint64_t{proto} << 32 | ports) * 0x9E3779B97F4A7C15);
}

// Needs jitter <= delay, which parseopts enforces, and a now that does not run backwards. Draws
// are taken only where needed: none for a cut packet, one for loss if loss is set, one more for
// jitter if the packet gets that far. Changing their order or number changes what a given seed
// produces.
Verdict admit(Link &l, int64_t now, size_t len, uint64_t flow, int order, std::mt19937_64 &rng) {
    const Dirconf &c = l.lconf;
    l.lstats.in++;
    if (l.lcut) {
        l.lstats.cut++;
        return {Fate::CUT, 0};
    }
    if (c.loss > 0 && unit(rng) < c.loss) {
        l.lstats.lost++;
        return {Fate::LOST, 0};
    }
    int64_t sent = now; // the packet's last bit is on the wire
    if (c.rate > 0) {
        // The ends are stored in rising order, so removing from the front until one lies ahead
        // leaves just the packets still waiting or being sent.
        while (!l.ltx.empty() && l.ltx.front() <= now)
            l.ltx.pop_front();
        if (static_cast<long>(l.ltx.size()) >= c.limit) {
            l.lstats.queue++;
            return {Fate::QUEUE, 0};
        }
        // Sending starts when the line is free. At 1,500,000 bytes per second a 1500-byte packet
        // takes 1 ms, so three arriving together at 0 end at 1, 2 and 3 ms; with a limit of 2 the
        // third is dropped instead.
        sent = std::max(now, l.ltxend) + std::llround(static_cast<double>(len) * 1e9 / c.rate);
        l.ltxend = sent;
        l.ltx.push_back(sent);
    }
    int64_t delay = c.delay;
    if (c.jitter > 0) // uniform over the whole nanoseconds of [delay - jitter, delay + jitter]
        delay += static_cast<int64_t>(unit(rng) * static_cast<double>(2 * c.jitter + 1)) - c.jitter;
    int64_t due = sent + delay;
    if (order == Order::LINK) {
        // A packet drawn for 45 ms behind one due at 50 ms is moved to 50 ms, so two packets can
        // share a due time.
        due = std::max(due, l.llast);
        l.llast = due;
    } else if (order == Order::FLOW) {
        // A flow whose latest departure is past holds nothing back: every new packet leaves at
        // least delay - jitter >= 0 after now.
        if (l.lflows.size() >= l.lsweep) {
            std::erase_if(l.lflows, [now](const auto &f) { return f.second <= now; });
            // If 3000 flows survive, the next sweep comes at 6000; if 1000 do, at FlowSweep's
            // 4096. The floor stops a small record from being swept again and again.
            l.lsweep = std::max(FlowSweep, 2 * l.lflows.size());
        }
        // A new or swept flow starts at 0 here, so the packet keeps its own due time. The sweep
        // has to come before this line, as it could erase the entry that last refers to.
        int64_t &last = l.lflows[flow];
        due = std::max(due, last);
        last = due;
    }
    return {Fate::SEND, due};
}

// links must point to two Links, indexed by Dir::AB and Dir::BA. admit counts in, lost, queue and
// cut; the other counters are only read here.
std::string statsjson(const Link *links) {
    std::ostringstream os;
    os << "{";
    for (int d : {Dir::AB, Dir::BA}) {
        const Linkstats &s = links[d].lstats;
        os << (d == Dir::AB ? "\"ab\": {" : ", \"ba\": {") << "\"in\": " << s.in << ", \"out\": " << s.out
           << ", \"lost\": " << s.lost << ", \"queue\": " << s.queue << ", \"cut\": " << s.cut
           << ", \"over\": " << s.over << ", \"werr\": " << s.werr << ", \"late\": " << s.late
           << ", \"late_max_ms\": " << static_cast<double>(s.latemax) / 1e6
           << ", \"blackholed\": " << (links[d].lcut ? "true" : "false") << "}";
    }
    os << "}";
    return os.str();
}
