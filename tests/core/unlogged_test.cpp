#include <gtest/gtest.h>

#include <string>

#include "limiter.h"

static const MonoTime T0 = MonoTime{} + std::chrono::hours(100);
static MonoTime ms(int64_t m) {
    return T0 + std::chrono::milliseconds(m);
}

static const Source A{4, 0xC0000207}, B{4, 0xC0000208}, C{6, 0x20010db800010002};

static std::string text(const std::vector<Unlogged> &due) {
    std::string s;
    for (const Unlogged &u : due)
        s += sourcetext(u.src) + " " + std::string(RefuseLabel[u.reason]) + " " + std::to_string(u.count) +
             ";";
    return s;
}

// A burst's swallowed refusals are due once their source has been quiet for its second, and only
// then; each count comes out once, and the source's next refusal is logged at once.
TEST(unlogged, dueoncethesourcegoesquiet) {
    Limits lim;
    struct Step {
        int64_t t;
        bool refuse; // throttle a refusal of src for reason; otherwise ask what is due
        Source src;
        int reason;
        bool log; // throttle's verdict
        uint64_t suppressed;
        const char *due; // what unlogged returns
    };
    const Step steps[] = {
        {0, true, A, Refuse::DEADLINE, true, 0, ""},
        {400, true, A, Refuse::DEADLINE, false, 1, ""},
        {500, true, B, Refuse::CROWDED, true, 0, ""},
        {600, true, A, Refuse::DEADLINE, false, 2, ""},
        {700, false, {}, 0, false, 0, ""}, // A's second runs to 1000; B swallowed nothing
        {999, false, {}, 0, false, 0, ""},
        {1000, false, {}, 0, false, 0, "192.0.2.7 deadline 2;"},
        {1001, false, {}, 0, false, 0, ""},             // once
        {1002, true, A, Refuse::DEADLINE, true, 0, ""}, // its count told, A's next line is at once
        {1100, true, A, Refuse::DEADLINE, false, 1, ""},
        {1500, true, C, Refuse::UPGRADES, true, 0, ""},
        {1600, true, C, Refuse::UPGRADES, false, 1, ""},
        {1700, true, C, Refuse::CROWDED, true, 0, ""},
        {1800, true, C, Refuse::CROWDED, false, 1, ""},
        {2002, false, {}, 0, false, 0, "192.0.2.7 deadline 1;"},
        {2500, false, {}, 0, false, 0, "2001:db8:1:2::/64 upgrade_bucket 1;"},
        {3000, false, {}, 0, false, 0, "2001:db8:1:2::/64 per_address 1;"},
        {60000, false, {}, 0, false, 0, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(::testing::Message() << s.t << (s.refuse ? " refusal" : " due"));
        if (s.refuse) {
            Logverdict v = throttle(lim, s.src, s.reason, ms(s.t));
            EXPECT_EQ(v.log, s.log);
            EXPECT_EQ(v.suppressed, s.suppressed);
        } else {
            EXPECT_EQ(text(unlogged(lim, ms(s.t))), s.due);
        }
    }
    // With every count told, the sources carry nothing and are forgotten.
    for (int i = 0; i < 3; ++i)
        expired(lim, ms(60000));
    EXPECT_EQ(sources(lim), 0u);
}
