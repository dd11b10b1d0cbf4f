#include <gtest/gtest.h>

#include "consts.h"
#include "tickclock.h"

using std::chrono::milliseconds;

// Times in milliseconds from an arbitrary start; each case is one tick of a clock made at 0.
TEST(tickclock, schedule) {
    struct Case {
        const char *name;
        int prevstart; // when the previous tick started (the first tick: when the loop started)
        int due;       // when this tick was due
        int start;     // when it started
        int end;       // when it ended
        double dt, late;
        int wait; // until the next tick, from `end`
        int nextdue;
    };
    const Case cases[] = {
        {"on time", 0, 200, 200, 210, 0.2, 0, 190, 400},
        {"a little late", 0, 200, 203, 213, 0.203, 0.003, 187, 400},
        {"late past the next one's start", 200, 400, 550, 560, 0.35, 0.15, 40, 600},
        {"overran: the sockets get their slice", 200, 400, 410, 595, 0.21, 0.01, 20, 600},
        {"fell a whole interval behind: starts again from now", 200, 400, 650, 700, 0.45, 0.25, 150, 850},
        {"early start never counts as late", 0, 200, 199, 205, 0.199, 0, 195, 400},
    };
    Mono zero{};
    auto at = [&](int ms) { return zero + milliseconds(ms); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tickclock clock{at(c.prevstart), at(c.due)};
        Tickstart t = tickstart(clock, at(c.start), Micros(TickUs));
        EXPECT_DOUBLE_EQ(t.dt, c.dt);
        EXPECT_DOUBLE_EQ(t.late, c.late);
        EXPECT_EQ(clock.tsched, at(c.nextdue));
        EXPECT_EQ(tickwait(clock, at(c.end), Micros(IoSliceUs)), milliseconds(c.wait));
    }
}

TEST(tickclock, dtisinwholemilliseconds) {
    Tickclock clock = mkclock(Mono{}, Micros(TickUs));
    Tickstart t = tickstart(clock, Mono{} + Micros(200999), Micros(TickUs));
    EXPECT_DOUBLE_EQ(t.dt, 0.2);
    EXPECT_EQ(clock.tlast, Mono{} + Micros(200999));
}
