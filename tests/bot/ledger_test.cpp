#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "botcore.h"
#include "roomdata.h"

namespace {

struct Ev {
    char kind;   // 's': a command sent; 'f': a frame arrived
    uint8_t arg; // the command's letter, or the frame's velocity (vstate)
    int64_t us;  // when
};

Ev sent(char c, int64_t us) {
    return {'s', static_cast<uint8_t>(c), us};
}

Ev frame(long vx, long vy, int64_t us) {
    return {'f', vstate(vx, vy), us};
}

// The letters pickcmd draws, over enough draws to meet every one it may.
std::string choices(const Ledger &l) {
    std::set<char> got;
    for (uint64_t r = 0; r < 64; ++r)
        got.insert(static_cast<char>(pickcmd(l, r)));
    return std::string(got.begin(), got.end());
}

// The samples of a histogram, all below 2048 us, where it keeps them exactly.
std::vector<uint64_t> samples(const Hist &h) {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < HistLinear; ++i)
        v.insert(v.end(), h.hn[i], i);
    return v;
}

struct Scenario {
    const char *name;
    std::vector<Ev> evs;
    uint64_t applied, superseded, outoforder, missing, unsettled;
    std::vector<uint64_t> effects; // us, ascending
};

// Times in us. A fresh player stands still: (0, 0) is what a frame shows before any command.
const Scenario scenarios[] = {
    {"one command a frame, in order",
     {sent('u', 0), frame(0, 300, 1200), sent('r', 1500), frame(300, 300, 1700)},
     2,
     0,
     0,
     0,
     0,
     {200, 1200}},
    {"a frame from before the command reached the tick settles nothing",
     {sent('u', 0), frame(0, 0, 100), frame(0, 300, 1100)},
     1,
     0,
     0,
     0,
     0,
     {1100}},
    {"three commands in one tick: the last applied, the others superseded",
     {sent('u', 0), sent('r', 100), sent('d', 300), frame(300, -300, 1000)},
     1,
     2,
     0,
     0,
     0,
     {700, 900, 1000}},
    {"a frame showing the middle one, the next the rest",
     {sent('u', 0), sent('r', 100), sent('d', 300), frame(300, 300, 500), frame(300, -300, 900)},
     2,
     1,
     0,
     0,
     0,
     {400, 500, 600}},
    {"the same velocity again is no news",
     {sent('u', 0), frame(0, 300, 500), frame(0, 300, 700)},
     1,
     0,
     0,
     0,
     0,
     {500}},
    {"a velocity never asked for is out of order, and settles nothing",
     {sent('u', 0), frame(-300, 0, 500), frame(0, 300, 700)},
     1,
     0,
     1,
     0,
     0,
     {700}},
    {"a frame behind one already seen is out of order",
     {sent('u', 0), sent('r', 100), frame(300, 300, 500), frame(0, 300, 700)},
     1,
     1,
     1,
     0,
     0,
     {400, 500}},
    {"a moving player before any command is out of order", {frame(0, -300, 100)}, 0, 0, 1, 0, 0, {}},
    {"at the end: sent 1 s or more before the last frame is missing, later is unsettled",
     {sent('u', 0), sent('r', 1), sent('d', 2), frame(0, 0, 1000001)},
     0,
     0,
     0,
     2,
     1,
     {}},
    {"the last frame judges, whatever it showed",
     {sent('u', 0), frame(0, 300, 300), sent('r', 400), frame(-300, 0, 1000400)},
     1,
     0,
     1,
     1,
     0,
     {300}},
    {"without a frame nothing is judged missing", {sent('u', 0), sent('r', 100)}, 0, 0, 0, 0, 2, {}},
};

TEST(ledger, scenarios) {
    for (const Scenario &c : scenarios) {
        SCOPED_TRACE(c.name);
        Ledger l;
        auto lat = std::make_unique<Hist>();
        uint64_t applied = 0, superseded = 0, outoforder = 0, sends = 0;
        for (const Ev &e : c.evs) {
            if (e.kind == 's') {
                // Only commands the bot itself could have chosen.
                ASSERT_NE(choices(l).find(static_cast<char>(e.arg)), std::string::npos) << e.arg;
                ledgersend(l, e.arg, e.us * 1000);
                ++sends;
                continue;
            }
            Shown s = ledgerframe(l, e.arg, e.us * 1000, *lat);
            applied += s.applied;
            superseded += s.superseded;
            outoforder += !s.inorder;
        }
        Unshown u = ledgerend(l);
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(superseded, c.superseded);
        EXPECT_EQ(outoforder, c.outoforder);
        EXPECT_EQ(u.missing, c.missing);
        EXPECT_EQ(u.unsettled, c.unsettled);
        EXPECT_EQ(samples(*lat), c.effects);
        EXPECT_EQ(applied + superseded + u.missing + u.unsettled, sends); // every command judged once
    }
}

struct Choice {
    const char *name;
    const char *cmds;       // sent, in order
    std::vector<Ev> frames; // then these arrived
    const char *want;       // the letters pickcmd draws, sorted; empty: it holds
};

const Choice picks[] = {
    {"a fresh player: any move, never a stop that changes nothing", "", {}, "dlru"},
    {"after u: not back to standing, not u again", "u", {}, "dlr"},
    {"after u r: not back along either", "ur", {}, "DUdl"},
    // (0,0) r (300,0) d (300,-300) l (-300,-300) u (-300,300) R (0,300) r (300,300): every
    // velocity one letter from the newest is still awaited.
    {"every neighbour of the newest awaited: hold", "rdluRr", {}, ""},
    {"the velocity last seen is barred too", "rdluRr", {frame(300, 0, 1)}, ""},
    {"a frame past it frees it", "rdluRr", {frame(300, 0, 1), frame(300, -300, 2)}, "DU"},
    {"a frame showing them all leaves only the newest barred", "rdluRr", {frame(300, 300, 1)}, "DLRUdl"},
};

TEST(pickcmd, window) {
    for (const Choice &c : picks) {
        SCOPED_TRACE(c.name);
        Ledger l;
        for (const char *p = c.cmds; *p; ++p)
            ledgersend(l, static_cast<uint8_t>(*p), 0);
        auto lat = std::make_unique<Hist>();
        for (const Ev &e : c.frames)
            ASSERT_TRUE(ledgerframe(l, e.arg, e.us, *lat).inorder);
        std::string want = c.want;
        EXPECT_EQ(choices(l), want.empty() ? std::string(1, '\0') : want);
    }
}

// A server that reads a bot's commands in order, each some time after it was sent, and shows the
// velocity after those it has read in every tick's frame: whatever the timing, each frame settles
// exactly the commands the server had read, never one more or less, and never reads as out of order.
TEST(ledger, eachframenamesexactlyoneprefix) {
    for (int rate : {10, 40, 100}) {
        SCOPED_TRACE(rate);
        std::mt19937_64 rng(rate);
        Ledger l;
        auto lat = std::make_unique<Hist>();
        struct Cmd {
            uint8_t c;
            int64_t read; // when the server reads it, us
        };
        std::vector<Cmd> cmds;
        Player p; // the server's, moved by the server's own rule
        size_t read = 0, settled = 0, held = 0;
        int64_t lastread = 0;
        int64_t interval = 1000000 / rate;
        for (int64_t t = 0; t < 60000000; t += interval) {
            if (uint8_t c = pickcmd(l, rng())) {
                ledgersend(l, c, t * 1000);
                // In order, 0 to 300 ms after it was sent.
                lastread = std::max(lastread, t + static_cast<int64_t>(rng() % 300000));
                cmds.push_back({c, lastread});
            } else {
                ++held;
            }
            int64_t tick = (t / 200000 + 1) * 200000;
            if (t + interval < tick)
                continue;
            while (read < cmds.size() && cmds[read].read <= tick)
                applycmd(p, cmds[read++].c);
            Shown s = ledgerframe(l, vstate(p.vel.x, p.vel.y),
                                  (tick + static_cast<int64_t>(rng() % 20000)) * 1000, *lat);
            ASSERT_TRUE(s.inorder) << "tick at " << tick << " us";
            settled += s.applied + s.superseded;
            ASSERT_EQ(settled, read) << "tick at " << tick << " us";
        }
        EXPECT_EQ(lat->hcount, settled);
        // Nine velocities bound the window: at 10 a second nearly every send goes out, and however
        // fast the bot asks, a server this slow still shows over 15 commands a second.
        EXPECT_GE(settled, static_cast<size_t>(60 * std::min(rate, 15) * 9 / 10)) << "held " << held;
        if (rate >= 40) { // more commands than a tick shows: the window fills, and sends wait
            EXPECT_GT(held, 0u);
        }
    }
}

// A bot stepping every 10 ms sends at its rate, one command at a time; after a 2 s stall it makes
// up at most SteerCatchUpNs of it instead of sending the whole stall's commands at once, and then
// keeps its phase, so that bots stalled together do not send together ever after.
TEST(nextdue, pace) {
    constexpr int64_t ms = 1000000, step = 10 * ms;
    for (int rate : {1, 10, 40, 100}) {
        SCOPED_TRACE(rate);
        int64_t interval = 1000 * ms / rate;
        constexpr int64_t phase = 3 * ms;
        int64_t due = phase;
        std::vector<int64_t> sends;
        for (int64_t now = 0; now < 20000 * ms; now += step) {
            if (now >= 8000 * ms && now < 10000 * ms)
                continue; // stopped
            if (due > now)
                continue;
            sends.push_back(now);
            due = nextdue(due, now, interval, false);
        }
        // Each 2 s away from the stall carries its commands, to one either way.
        for (int64_t from : {0 * ms, 4000 * ms, 12000 * ms, 16000 * ms}) {
            auto n = std::count_if(sends.begin(), sends.end(),
                                   [&](int64_t t) { return t >= from && t < from + 2000 * ms; });
            EXPECT_NEAR(n, 2 * rate, 1) << "from " << from / ms << " ms";
        }
        auto after = std::count_if(sends.begin(), sends.end(),
                                   [&](int64_t t) { return t >= 10000 * ms && t < 12000 * ms; });
        EXPECT_LE(after, 2 * rate + SteerCatchUpNs / interval + 1);
        for (int64_t t : sends) { // each at the first step after one of its slots
            if (t >= 11000 * ms) {
                EXPECT_LT((t - phase) % interval, step) << "at " << t / ms << " ms";
            }
        }
    }
    // A bot that held its send tries again at the first of its slots after now (100 + 7 * 25 ms),
    // not at the next step, nor at the slots it let pass.
    EXPECT_EQ(nextdue(100 * ms, 260 * ms, 25 * ms, true), 275 * ms);
}

struct Verdict {
    const char *name;
    uint64_t missing, unsettled, outoforder;
    bool ok;
};

const Verdict verdicts[] = {
    {"every command shown", 0, 0, 0, true},
    {"commands still on their way are no fault", 0, 3, 0, true},
    {"a command lost", 1, 0, 0, false},
    {"a frame out of order", 0, 0, 1, false},
};

TEST(reportok, commands) {
    for (const Verdict &c : verdicts) {
        SCOPED_TRACE(c.name);
        Report r;
        r.wanted = r.up = r.connected = 5;
        r.commands = 100;
        r.missing = c.missing;
        r.unsettled = c.unsettled;
        r.errors[Ek::ORDER] = c.outoforder;
        EXPECT_EQ(reportok(r), c.ok);
    }
}

} // namespace
