/*
 * Checks the histogram of microsecond values and the reckoning of owed frames against numbers
 * worked out by hand. histadd counts a sample into a bucket and keeps the exact maximum; histpct
 * finds the bucket holding the asked rank and gives one value for it. The tests therefore add a
 * few samples and compare what a percentile reads back. owedframes is apart from this: it takes
 * arrival times and the moment of stopping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "botcore.h"

namespace {

// A Hist is a few hundred KiB: on the heap, as the bot keeps it.
std::unique_ptr<Hist> hist(std::initializer_list<uint64_t> us) {
    auto h = std::make_unique<Hist>();
    for (uint64_t v : us)
        histadd(*h, v);
    return h;
}

TEST(hist, empty) {
    auto h = hist({});
    EXPECT_EQ(h->hcount, 0u);
    EXPECT_EQ(h->hmax, 0u);
    EXPECT_EQ(histpct(*h, 0.5), 0);
    EXPECT_EQ(histpct(*h, 0.99), 0);
}

TEST(hist, countandmax) {
    auto h = hist({7, 3, 90000, 12});
    EXPECT_EQ(h->hcount, 4u);
    EXPECT_EQ(h->hmax, 90000u);
}

struct Pct {
    const char *name;
    std::initializer_list<uint64_t> us;
    double p;
    double want;
};

// Ranks for four samples: 0.5 * 4 = 2 gives the second, 0.51 * 4 = 2.04 rounds up to the third,
// and p = 0 is raised to rank 1. The large second sample in the later cases keeps the maximum from
// capping the middle: 4096 to 4099 reads as 4097.5.
const Pct pcts[] = {
    {"one sample is every percentile", {5}, 0.5, 5},
    {"one sample, p99", {5}, 0.99, 5},
    {"zero", {0, 0, 0}, 0.99, 0},
    {"the rank is ceil(p * n), from 1", {10, 20, 30, 40}, 0.5, 20},
    {"just past a half", {10, 20, 30, 40}, 0.51, 30},
    {"the top", {10, 20, 30, 40}, 1.0, 40},
    {"p0 is the least", {10, 20, 30, 40}, 0.0, 10},
    {"exact up to 2047 us", {2047, 1}, 1.0, 2047},
    // Above 2047 us a bucket is read as its middle, but never above the largest sample.
    {"2048 us: a bucket of two, capped by the max", {2048}, 0.5, 2048},
    {"2048 us: the middle of 2048 and 2049", {2048, 1000000}, 0.5, 2048.5},
    {"4096 us: a bucket of four", {4096, 1000000}, 0.5, 4097.5},
    {"one second: 1953 * 512 us and up", {1000000, 5000000}, 0.5, 999936 + 255.5},
};

TEST(hist, pct) {
    for (const Pct &c : pcts) {
        SCOPED_TRACE(c.name);
        // Exact comparison of doubles is sound here, since the wanted values are whole numbers or
        // halves.
        EXPECT_EQ(histpct(*hist(c.us), c.p), c.want);
    }
}

TEST(hist, p99ofahundredisthe99th) {
    auto h = std::make_unique<Hist>();
    // Added from the largest down, so the result cannot lean on the order of arrival.
    for (uint64_t v = 100; v >= 1; --v)
        histadd(*h, v);
    EXPECT_EQ(histpct(*h, 0.99), 99);
    EXPECT_EQ(histpct(*h, 0.50), 50);
    EXPECT_EQ(histpct(*h, 0.01), 1);
}

// Every value is read back within 0.1 % (a bucket is 1/1024 of its power of two wide).
TEST(hist, relativeerror) {
    for (uint64_t v = 1; v < (uint64_t{1} << 36); v = v * 3 / 2 + 1) {
        // With two samples p = 0.5 has rank 1, which is v; the far larger second one keeps the
        // maximum from capping the result and hiding an error.
        auto h = hist({v, uint64_t{1} << 40});
        double got = histpct(*h, 0.5);
        EXPECT_LE(std::abs(got - static_cast<double>(v)), static_cast<double>(v) / 1024) << v;
    }
}

// Values past 2^36 us (19 hours) share the top bucket; the max stays exact.
TEST(hist, clampsatthetop) {
    uint64_t huge = uint64_t{1} << 40;
    auto h = hist({huge, huge + 1});
    EXPECT_EQ(h->hmax, huge + 1);
    EXPECT_EQ(h->hn[HistBuckets - 1], 2u);
    double top = histpct(*h, 0.5);
    EXPECT_LT(top, static_cast<double>(uint64_t{1} << 36));
    EXPECT_GT(top, static_cast<double>(uint64_t{1} << 36) * (1 - 1.0 / 1024));
    // Even the top percentile reads as the middle of the last bucket, so here it lies far below
    // hmax.
    EXPECT_EQ(histpct(*h, 1.0), top);
}

// Frames at `arrive` (ms; a tick is 200 ms), the bot stopping at 1050 ms.
TEST(owedframes, thelasttickisinflightandlossstillshows) {
    struct Case {
        const char *what;
        std::vector<int64_t> arrive;
        int64_t owed, paid;
    };
    // In these cases `owed` is the whole ticks from the first frame to the stop: 1050 / 200 gives
    // 5, 350 / 200 gives 1, 150 / 200 gives 0. `paid` matches the frames before the end of those
    // ticks: with one lost in the middle, 0, 200, 600 and 800 count and 1000 does not.
    const Case cases[] = {
        {"steady: the frame at 1000 belongs to the tick in flight", {0, 200, 400, 600, 800, 1000}, 5, 5},
        {"the phase slipped 60 ms: the last tick's frame came after the stop", {0, 260, 460, 660, 860}, 5, 5},
        {"one frame lost in the middle", {0, 200, 600, 800, 1000}, 5, 4},
        {"the last owed frame lost", {0, 200, 400, 600, 1000}, 5, 4},
        {"fewer frames than are remembered", {700, 900}, 1, 1},
        {"began within the last tick", {900}, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<int64_t> recent(RecentFrames, 0);
        // A ring: frame n overwrites the one RecentFrames before it.
        for (size_t n = 0; n < c.arrive.size(); ++n)
            recent[n % RecentFrames] = c.arrive[n];
        // The last argument says how many entries were filled, so that the zeros left over are not
        // taken for frames at time 0.
        Owed o = owedframes(c.arrive[0], 1050, 200, static_cast<int64_t>(c.arrive.size()), recent.data(),
                            std::min(RecentFrames, c.arrive.size()));
        EXPECT_EQ(o.owed, c.owed) << c.what;
        EXPECT_EQ(o.paid, c.paid) << c.what;
    }
}

} // namespace
