#include <gtest/gtest.h>

#include <functional>

#include "consts.h"
#include "limiter.h"

static const MonoTime T0 = MonoTime{} + std::chrono::hours(100);
static MonoTime ms(int64_t m) {
    return T0 + std::chrono::milliseconds(m);
}

static const Source A{4, 0xC0000207}, B{4, 0xC0000208}, C{6, 0x20010db800010002};
// The player number the tests' failed upgrades name, where the number does not matter.
static const uint16_t Num = 7;

using Keys = std::vector<uint64_t>;

// How many failures the bucket takes before upgrades are refused: the tokens it held.
static int drain(Limits &lim, Source src, MonoTime now) {
    int n = 0;
    for (; n <= 100 && mayupgrade(lim, src, now); ++n)
        upgradefailed(lim, src, Num, now);
    return n;
}

TEST(waiting, sixtyfourpersource) {
    Limits lim;
    for (uint64_t k = 1; k <= MaxWaitingPerSource; ++k)
        ASSERT_TRUE(admit(lim, k, A, ms(0)));
    struct Step {
        const char *what;
        std::function<void()> act;
        bool admits; // whether one more connection from A is admitted (and let go again)
        size_t total;
    };
    const Step steps[] = {
        {"64 waiting: the next is refused", [] {}, false, 64},
        {"a refused key was never counted", [&] { unwait(lim, 999); }, false, 64},
        {"another source is its own", [&] { ASSERT_TRUE(admit(lim, 100, B, ms(0))); }, false, 65},
        {"admitting a waiting key again counts it once", [&] { ASSERT_TRUE(admit(lim, 5, A, ms(1))); }, false,
         65},
        {"one stops waiting: one place", [&] { unwait(lim, 7); }, true, 64},
        {"and only one, however often it is said", [&] { unwait(lim, 7); }, true, 64},
        {"all of A's gone",
         [&] {
             for (uint64_t k = 1; k <= 64; ++k)
                 unwait(lim, k);
         },
         true, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(waiting(lim), s.total);
        EXPECT_EQ(admit(lim, 999, A, ms(2)), s.admits);
        EXPECT_EQ(waiting(lim), s.total + s.admits);
        unwait(lim, 999);
    }
}

TEST(waiting, deadlinefromacceptoldestfirst) {
    Limits lim;
    ASSERT_TRUE(admit(lim, 1, A, ms(0)));
    ASSERT_TRUE(admit(lim, 2, B, ms(3000)));
    ASSERT_TRUE(admit(lim, 3, A, ms(3000)));
    ASSERT_TRUE(admit(lim, 4, A, ms(3000))); // same time: accept order still holds
    ASSERT_TRUE(admit(lim, 5, C, ms(9999)));
    unwait(lim, 3); // served
    // Nothing else a source does moves its connections' deadlines.
    upgradefailed(lim, A, Num, ms(5000));
    throttle(lim, A, Refuse::UPGRADES, ms(5000));
    ASSERT_TRUE(admit(lim, 6, A, ms(5000)));
    unwait(lim, 6);
    struct Step {
        int64_t t;
        Keys expired;
        std::optional<uint64_t> oldest; // after the call
        std::optional<int64_t> next;
        size_t left;
    };
    const Step steps[] = {
        {0, {}, 1, 10000, 4},
        {9999, {}, 1, 10000, 4},
        {10000, {1}, 2, 13000, 3}, // exactly 10 s
        {12999, {}, 2, 13000, 3},
        {14000, {2, 4}, 5, 19999, 1},
        {19998, {}, 5, 19999, 1},
        {30000, {5}, std::nullopt, std::nullopt, 0},
        {40000, {}, std::nullopt, std::nullopt, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.t);
        EXPECT_EQ(expired(lim, ms(s.t)), s.expired);
        EXPECT_EQ(oldestwaiting(lim), s.oldest);
        EXPECT_EQ(nextexpiry(lim), s.next ? std::optional(ms(*s.next)) : std::nullopt);
        EXPECT_EQ(waiting(lim), s.left);
    }
    ASSERT_TRUE(admit(lim, 1, A, ms(40000))); // expired keys no longer count against A
    unwait(lim, 4);                           // nor does letting one go again
    EXPECT_EQ(waiting(lim), 1u);
}

// A proxy carries every player: its own connections wait without counting against it, and each
// counts against the player's source once the PROXY header names it.
TEST(waiting, proxiedcountagainsttheirrealsource) {
    Limits lim;
    const uint64_t Many = 3 * MaxWaitingPerSource; // far past what the proxy's own address could hold
    for (uint64_t k = 1; k <= Many; ++k)
        admitproxied(lim, k, ms(0));
    struct Step {
        const char *what;
        std::function<bool()> act;
        bool ok;
        size_t total; // waiting afterwards
        bool admitsa; // whether one more direct connection from A is admitted (and let go)
    };
    const Step steps[] = {
        {"none counted at accept", [] { return true; }, true, Many, true},
        {"63 of them come from A",
         [&] {
             bool all = true;
             for (uint64_t k = 1; k < MaxWaitingPerSource; ++k)
                 all = readmit(lim, k, A, ms(100)) && all;
             return all;
         },
         true, Many, true},
        {"the 64th from A fills it", [&] { return readmit(lim, 64, A, ms(100)); }, true, Many, false},
        {"a 65th from A is refused and stops waiting", [&] { return readmit(lim, 65, A, ms(100)); }, false,
         Many - 1, false},
        {"one from B is its own", [&] { return readmit(lim, 66, B, ms(100)); }, true, Many - 1, false},
        {"a key no longer waiting is not taken again", [&] { return readmit(lim, 65, B, ms(100)); }, false,
         Many - 1, false},
        {"naming a source twice moves the count", [&] { return readmit(lim, 64, B, ms(100)); }, true,
         Many - 1, true},
        {"served: A's place is back",
         [&] {
             unwait(lim, 1);
             return readmit(lim, 67, A, ms(100));
         },
         true, Many - 2, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.act(), s.ok);
        EXPECT_EQ(waiting(lim), s.total);
        EXPECT_EQ(admit(lim, 9999, A, ms(200)), s.admitsa);
        unwait(lim, 9999);
    }
    // The deadline still runs from accept, not from the header.
    EXPECT_EQ(nextexpiry(lim), std::optional(ms(10000)));
    EXPECT_EQ(expired(lim, ms(10000)).size(), Many - 2);
    EXPECT_EQ(admit(lim, 1, A, ms(10000)), true); // and expiring let A's count go
    unwait(lim, 1);
    EXPECT_EQ(waiting(lim), 0u);
}

TEST(bucket, tenfailuresrefillonepersixseconds) {
    Limits lim;
    ASSERT_TRUE(admit(lim, 1, A, ms(0))); // keeps A remembered, so the arithmetic alone caps it
    struct Step {
        const char *what;
        int64_t t;
        int fails;
        bool may; // afterwards
    };
    const Step steps[] = {
        {"nine failures leave one", 0, 9, true},
        {"the tenth empties it", 0, 1, false},
        {"failures while empty take nothing", 0, 5, false},
        {"5.9 s: no token yet", 5900, 0, false},
        {"6 s: one token", 6000, 0, true},
        {"9 s: one and a half, one taken", 9000, 1, false},
        {"the half is kept: 11.9 s", 11900, 0, false},
        {"12 s: one token", 12000, 0, true},
        {"a long rest", 600000, 0, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < s.fails; ++i)
            upgradefailed(lim, A, Num, ms(s.t));
        EXPECT_EQ(mayupgrade(lim, A, ms(s.t)), s.may);
        EXPECT_TRUE(mayupgrade(lim, B, ms(s.t)));
    }
    EXPECT_EQ(drain(lim, A, ms(600000)), 10); // never more than 10
    EXPECT_EQ(drain(lim, A, ms(606000)), 1);
    EXPECT_EQ(sources(lim), 1u);
}

// A /64 of the /48 2001:db8:1::/48, by its subnet number.
static Source in48(uint32_t subnet) {
    return {6, 0x20010db800010000u + subnet};
}

// Failed upgrades from one IPv6 /48 share its bucket, whichever of its /64s they come from; those
// naming one player number share the number's, from wherever they come. Each source's own bucket
// counts its own failures only, and IPv4 addresses share no wider bucket.
TEST(bucket, sharedbytheallocationandbythenumber) {
    struct Fail {
        Source src;
        uint16_t num;
    };
    struct Probe {
        Source src;
        uint16_t num;
        bool may;    // the source's own bucket holds a token
        bool shared; // so do the /48's and the number's
    };
    struct Step {
        const char *what;
        int64_t t;
        std::vector<Fail> fails;
        std::vector<Probe> probes;
    };
    auto spread = [](uint32_t from, uint32_t n, uint16_t num, bool onenumber) {
        std::vector<Fail> f;
        for (uint32_t i = 0; i < n; ++i)
            f.push_back({in48(from + i), static_cast<uint16_t>(onenumber ? num : num + i)});
        return f;
    };
    std::vector<Fail> tenv4;
    for (uint32_t i = 0; i < 10; ++i)
        tenv4.push_back({{4, 0x0A000001 + i}, 300});
    const Source other48{6, 0x20010db800020000}, v4first{4, 0x0A000001};
    const Step steps[] = {
        {"nine /64s of one /48, one failure each",
         0,
         spread(1, 9, 101, false),
         {{in48(100), 200, true, true}, {in48(1), 200, true, true}}},
        {"a tenth /64 empties the /48",
         0,
         spread(10, 1, 110, false),
         {{in48(100), 200, true, false},
          {in48(1), 200, true, false},
          {other48, 200, true, true},
          {A, 200, true, true}}},
        {"failures while the /48 is empty still cost a /64 its own",
         0,
         spread(1, 1, 111, true),
         {{in48(1), 200, true, false}}},
        {"the /64's own empties at its tenth",
         0,
         std::vector<Fail>(8, {in48(1), 112}),
         {{in48(1), 200, false, false}, {in48(2), 200, true, false}}},
        {"6 s: a token back for the /48 and for that /64",
         6000,
         {},
         {{in48(100), 200, true, true}, {in48(1), 200, true, true}}},
        {"ten IPv4 addresses naming one number empty it",
         6000,
         tenv4,
         {{B, 300, true, false},
          {B, 301, true, true},
          {v4first, 300, true, false},
          {in48(100), 300, true, false}}},
        {"a failure naming an empty number takes nothing from it", 6000, {{B, 300}}, {{B, 300, true, false}}},
        {"6 s on: the number has a token", 12000, {}, {{B, 300, true, true}, {v4first, 300, true, true}}},
        {"a long rest", 600000, {}, {{in48(1), 112, true, true}, {B, 300, true, true}}},
    };
    Limits lim;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        for (const Fail &f : s.fails)
            upgradefailed(lim, f.src, f.num, ms(s.t));
        for (const Probe &p : s.probes) {
            SCOPED_TRACE(::testing::Message() << sourcetext(p.src) << " naming " << p.num);
            EXPECT_EQ(mayupgrade(lim, p.src, ms(s.t)), p.may);
            EXPECT_EQ(sharedleft(lim, p.src, p.num, ms(s.t)), p.shared);
        }
    }
}

TEST(bucket, idlesourcesareforgotten) {
    struct Case {
        const char *what;
        std::function<void(Limits &)> setup; // at 0
        int64_t kept, gone;                  // the last time it is still remembered, the first it is not
    };
    const Case cases[] = {
        {"one failure: full again at 6 s", [](Limits &l) { upgradefailed(l, A, Num, ms(0)); }, 5999, 6000},
        {"emptied: full at 60 s",
         [](Limits &l) {
             for (int i = 0; i < 12; ++i)
                 upgradefailed(l, A, Num, ms(0));
         },
         59999, 60000},
        {"a waiting connection: until it expires",
         [](Limits &l) {
             ASSERT_TRUE(admit(l, 1, A, ms(0)));
             upgradefailed(l, A, Num, ms(0));
         },
         9999, 10000},
        {"a logged refusal: for its quiet second", [](Limits &l) { throttle(l, A, Refuse::CROWDED, ms(0)); },
         999, 1000},
        {"a swallowed refusal: until it is logged",
         [](Limits &l) {
             throttle(l, A, Refuse::CROWDED, ms(0));
             throttle(l, A, Refuse::CROWDED, ms(500));
         },
         1000000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Limits lim;
        c.setup(lim);
        expired(lim, ms(c.kept));
        EXPECT_EQ(sources(lim), 1u);
        if (c.gone >= 0) {
            expired(lim, ms(c.gone));
            EXPECT_EQ(sources(lim), 0u);
        }
        EXPECT_EQ(lim.lru.size(), sources(lim));
        EXPECT_EQ(lim.idle.size(), sources(lim) - (c.gone < 0));
    }
}

TEST(bucket, forgettingkeepspace) {
    Limits lim;
    // Sources that go idle 6 s after their one failure, one new source a millisecond: forgetting
    // keeps pace, about 6,000 are remembered at any time.
    size_t most = 0;
    for (uint32_t i = 0; i < 30000; ++i) {
        upgradefailed(lim, {4, i}, Num, ms(i));
        most = std::max(most, sources(lim));
    }
    EXPECT_LE(most, 6002u);
}

TEST(bucket, tableiscapped) {
    // A million sources that never go idle: the table stops at MaxSources, pushing out the least
    // recently touched.
    constexpr uint32_t Churn = 1000000;
    Limits lim;
    for (uint64_t k = 1; k <= MaxWaitingPerSource; ++k)
        ASSERT_TRUE(admit(lim, k, A, ms(0)));
    ASSERT_EQ(drain(lim, B, ms(0)), 10);
    ASSERT_EQ(drain(lim, C, ms(0)), 10);
    for (uint32_t i = 0; i < Churn; ++i) {
        upgradefailed(lim, {6, i}, Num, ms(0));
        if (i % (MaxSources / 2) == 0)
            upgradefailed(lim, C, Num, ms(0)); // touched, so C stays (and, empty, takes nothing)
    }
    EXPECT_EQ(sources(lim), MaxSources);
    EXPECT_EQ(lim.lru.size(), MaxSources);
    EXPECT_EQ(lim.idle.size(), MaxSources);
    EXPECT_TRUE(mayupgrade(lim, B, ms(0)));
    EXPECT_FALSE(mayupgrade(lim, C, ms(0)));
    // A was pushed out with 64 waiting: it starts counting again, and its old connections letting
    // go take nothing off the new count.
    for (uint64_t k = 1001; k <= 1000 + MaxWaitingPerSource; ++k)
        ASSERT_TRUE(admit(lim, k, A, ms(0)));
    EXPECT_FALSE(admit(lim, 2000, A, ms(0)));
    for (uint64_t k = 1; k <= MaxWaitingPerSource; ++k)
        unwait(lim, k);
    EXPECT_FALSE(admit(lim, 2000, A, ms(0)));
    EXPECT_EQ(waiting(lim), MaxWaitingPerSource);
}

TEST(throttle, oncepersecondwithcount) {
    Limits lim;
    struct Step {
        int64_t t;
        int reason;
        Source src;
        bool log;
        uint64_t suppressed;
    };
    const Step steps[] = {
        {0, Refuse::DEADLINE, A, true, 0},    // the first line is logged
        {400, Refuse::DEADLINE, A, false, 1}, // within the second: swallowed and counted
        {999, Refuse::DEADLINE, A, false, 2},
        {500, Refuse::CROWDED, A, true, 0}, // each reason and each source has its own second
        {500, Refuse::DEADLINE, B, true, 0},
        {1000, Refuse::DEADLINE, A, true, 2}, // a second after the line: logged with the count
        {1999, Refuse::DEADLINE, A, false, 1},
        {60000, Refuse::DEADLINE, A, true, 1}, // the count waits for the next line however late
        {60001, Refuse::UPGRADES, A, true, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(::testing::Message() << s.t << " " << RefuseLabel[s.reason] << " " << sourcetext(s.src));
        Logverdict v = throttle(lim, s.src, s.reason, ms(s.t));
        EXPECT_EQ(v.log, s.log);
        EXPECT_EQ(v.suppressed, s.suppressed);
    }
}

TEST(sourcetext, bytes) {
    auto v6 = [](std::array<uint8_t, 16> ip) { return sourceof(Addr{6, 443, ip}); };
    struct Case {
        Source src;
        const char *text;
    };
    const Case cases[] = {
        {{4, 0xC0000207}, "192.0.2.7"},
        {{4, 0}, "0.0.0.0"},
        {{4, 0xFFFFFFFF}, "255.255.255.255"},
        {sourceof(Addr{4, 80, {10, 0, 0, 1}}), "10.0.0.1"},
        {{6, 0x20010db800010002}, "2001:db8:1:2::/64"},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xaa, 0xbb, 1, 2, 3, 4, 5, 6}), "2001:db8:1:2::/64"},
        {{6, 0x20010db800000002}, "2001:db8:0:2::/64"},
        {{6, 0x20010db800000000}, "2001:db8::/64"},
        {{6, 0x0001000000000000}, "1::/64"},
        {{6, 0x0000000000000001}, "0:0:0:1::/64"},
        {{6, 0xFFFF0ABC00F00000}, "ffff:abc:f0::/64"},
        {{6, 0}, "::/64"},
        {{0, 0}, "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sourcetext(c.src), c.text);
    }
}
