#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hex.h"
#include "linkcore.h"

namespace {

constexpr int64_t ms = 1000000;

// A command line as main gets it: argv[0] first, every string writable.
struct Argv {
    explicit Argv(std::vector<std::string> args) : store(std::move(args)) {
        store.insert(store.begin(), "linkem");
        for (std::string &s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char *> ptrs;
};

std::string parse(std::vector<std::string> args, Opts &o) {
    Argv a(std::move(args));
    return parseopts(a.argc(), a.argv(), o);
}

Dirconf link(int64_t delay, int64_t jitter, double loss, double rate = 0, long limit = DefaultLimit) {
    Dirconf d;
    d.delay = delay;
    d.jitter = jitter;
    d.loss = loss;
    d.rate = rate;
    d.limit = limit;
    return d;
}

struct Good {
    const char *name;
    std::vector<std::string> args;
    Dirconf ab, ba;
    int order;
};

const std::vector<std::string> ends = {"--a", "/proc/1/ns/net", "--b", "far"};

std::vector<std::string> with(std::vector<std::string> more) {
    std::vector<std::string> v = ends;
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

const Good goods[] = {
    {"no link options: a plain wire", with({}), link(0, 0, 0), link(0, 0, 0), Order::FLOW},
    {"the wan profile", with({"--profile", "wan"}), link(40 * ms, 10 * ms, 0), link(40 * ms, 10 * ms, 0),
     Order::FLOW},
    {"the lossy profile", with({"--profile=lossy"}), link(40 * ms, 10 * ms, 0.02),
     link(40 * ms, 10 * ms, 0.02), Order::FLOW},
    {"the far profiles", with({"--profile", "farlossy"}), link(150 * ms, 50 * ms, 0.05),
     link(150 * ms, 50 * ms, 0.05), Order::FLOW},
    {"an option before the profile still overrides it", with({"--delay", "20", "--profile", "lossy"}),
     link(20 * ms, 10 * ms, 0.02), link(20 * ms, 10 * ms, 0.02), Order::FLOW},
    {"two values: a to b first", with({"--delay=15,30", "--jitter", "5,0.5", "--loss", "5,0"}),
     link(15 * ms, 5 * ms, 0.05), link(30 * ms, ms / 2, 0), Order::FLOW},
    {"rate and limit", with({"--rate", "125000,0", "--limit", "20", "--order", "link"}),
     link(0, 0, 0, 125000, 20), link(0, 0, 0, 0, 20), Order::LINK},
    {"no order", with({"--order=none"}), link(0, 0, 0), link(0, 0, 0), Order::NONE},
};

TEST(parseopts, good) {
    for (const Good &c : goods) {
        SCOPED_TRACE(c.name);
        Opts o;
        ASSERT_EQ(parse(c.args, o), "");
        EXPECT_EQ(o.dir[Dir::AB], c.ab);
        EXPECT_EQ(o.dir[Dir::BA], c.ba);
        EXPECT_EQ(o.order, c.order);
        EXPECT_EQ(nspath(o.a), "/proc/1/ns/net");
        EXPECT_EQ(nspath(o.b), "/run/netns/far"); // a bare name is one of `ip netns`
    }
}

TEST(parseopts, rest) {
    Opts o;
    ASSERT_EQ(
        parse(with({"--seed", "7", "--control", "c.sock", "--a-addr", "10.0.0.1", "--b-addr=10.0.0.2"}), o),
        "");
    EXPECT_TRUE(o.seeded);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.control, "c.sock");
    EXPECT_EQ(o.aaddr, "10.0.0.1");
    EXPECT_EQ(o.baddr, "10.0.0.2");
    Opts h;
    EXPECT_EQ(parse({"--help"}, h), ""); // asks for nothing else
    EXPECT_TRUE(h.help);
}

struct Bad {
    const char *name;
    std::vector<std::string> args;
};

const Bad bads[] = {
    {"no namespaces", {"--profile", "wan"}},
    {"one namespace", {"--a", "x"}},
    {"unknown profile", with({"--profile", "moon"})},
    {"jitter past the delay", with({"--delay", "10", "--jitter", "11"})},
    {"jitter past the profile's delay", with({"--profile", "wan", "--delay", "5"})},
    {"loss over 100", with({"--loss", "101"})},
    {"second value missing", with({"--loss", "5,"})},
    {"three values", with({"--loss", "1,2,3"})},
    {"not a number", with({"--delay", "40ms"})},
    {"rate below a packet a second", with({"--rate", "100"})},
    {"limit 0", with({"--limit", "0"})},
    {"limit not whole", with({"--limit", "2.5"})},
    {"negative seed", with({"--seed", "-1"})},
    {"given twice", with({"--loss", "1", "--loss", "2"})},
    {"unknown option", with({"--netem"})},
    {"missing value", with({"--delay"})},
    {"a flag with a value", with({"--help=1"})},
    {"unknown order", with({"--order", "fifo"})},
};

TEST(parseopts, bad) {
    for (const Bad &c : bads) {
        SCOPED_TRACE(c.name);
        Opts o;
        EXPECT_NE(parse(c.args, o), "");
    }
}

// --- admit ---

struct Arrival {
    int64_t at;
    size_t len;
    int fate;
    int64_t due; // SEND only
};

struct Sequence {
    const char *name;
    Dirconf conf;
    bool cut;
    std::vector<Arrival> arrivals;
};

// Links without jitter draw nothing but loss, so every departure is exact.
const Sequence sequences[] = {
    {"delay only",
     link(40 * ms, 0, 0),
     false,
     {{0, 100, Fate::SEND, 40 * ms}, {1 * ms, 1500, Fate::SEND, 41 * ms}, {1 * ms, 40, Fate::SEND, 41 * ms}}},
    // 1,000 bytes at 100,000 bytes/s take 10 ms; two fit the queue, the third is dropped, and a
    // place comes free when the first is through.
    {"rate: serialised, then dropped at the tail",
     link(5 * ms, 0, 0, 100000, 2),
     false,
     {{0, 1000, Fate::SEND, 15 * ms},
      {0, 1000, Fate::SEND, 25 * ms},
      {0, 1000, Fate::QUEUE, 0},
      {10 * ms, 1000, Fate::SEND, 35 * ms},
      {100 * ms, 500, Fate::SEND, 110 * ms}}},
    {"everything lost takes no place in the queue",
     link(0, 0, 1, 100000, 1),
     false,
     {{0, 1000, Fate::LOST, 0}, {0, 1000, Fate::LOST, 0}}},
    {"cut", link(40 * ms, 0, 0), true, {{0, 100, Fate::CUT, 0}, {5 * ms, 100, Fate::CUT, 0}}},
};

TEST(admit, exact) {
    for (const Sequence &r : sequences) {
        SCOPED_TRACE(r.name);
        Link l;
        l.lconf = r.conf;
        l.lcut = r.cut;
        std::mt19937_64 rng(1);
        for (size_t i = 0; i < r.arrivals.size(); ++i) {
            const Arrival &a = r.arrivals[i];
            Verdict v = admit(l, a.at, a.len, 1, Order::FLOW, rng);
            EXPECT_EQ(v.fate, a.fate) << "packet " << i;
            if (a.fate == Fate::SEND) {
                EXPECT_EQ(v.due, a.due) << "packet " << i;
            }
        }
        const Linkstats &s = l.lstats;
        EXPECT_EQ(s.in, r.arrivals.size());
        EXPECT_EQ(s.lost + s.queue + s.cut,
                  r.arrivals.size() - std::count_if(r.arrivals.begin(), r.arrivals.end(),
                                                    [](const Arrival &a) { return a.fate == Fate::SEND; }));
    }
}

// 100,000 packets 0.1 to 1 ms apart, taking turns between two flows, against 40 +- 10 ms: each
// draw could overtake dozens.
struct Drawn {
    std::vector<int64_t> at, due;
    std::vector<uint64_t> flow;
    uint64_t lost = 0;
};

Drawn draw(uint64_t seed, int order, double loss) {
    Link l;
    l.lconf = link(40 * ms, 10 * ms, loss);
    std::mt19937_64 rng(seed), gaps(99);
    Drawn d;
    int64_t t = 0;
    for (int i = 0; i < 100000; ++i) {
        t += static_cast<int64_t>(100000 + gaps() % 900000);
        uint64_t flow = 1000 + i % 2;
        Verdict v = admit(l, t, 100, flow, order, rng);
        if (v.fate == Fate::SEND) {
            d.at.push_back(t);
            d.due.push_back(v.due);
            d.flow.push_back(flow);
        }
    }
    d.lost = l.lstats.lost;
    return d;
}

TEST(admit, jitter) {
    struct Case {
        const char *name;
        int order;
        bool within, across; // kept within each flow, and between the two
    };
    const Case cases[] = {
        {"order kept within each flow", Order::FLOW, true, false},
        {"order kept for the whole link", Order::LINK, true, true},
        {"no order, as netem", Order::NONE, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Drawn d = draw(7, c.order, 0);
        int64_t lo = INT64_MAX, hi = 0, within = 0, across = 0;
        int64_t last[2] = {0, 0};
        double sum = 0;
        for (size_t i = 0; i < d.at.size(); ++i) {
            int64_t delay = d.due[i] - d.at[i];
            lo = std::min(lo, delay);
            hi = std::max(hi, delay);
            sum += static_cast<double>(delay);
            int64_t &mine = last[d.flow[i] % 2];
            within += d.due[i] < mine;
            across += i > 0 && d.due[i] < d.due[i - 1] && d.flow[i] != d.flow[i - 1];
            mine = std::max(mine, d.due[i]);
        }
        // Waiting behind an earlier packet never takes one past its own latest time.
        EXPECT_GE(lo, 30 * ms);
        EXPECT_LE(hi, 50 * ms);
        EXPECT_GT(hi, 50 * ms - ms / 100);
        EXPECT_EQ(within == 0, c.within) << within << " overtaken within a flow";
        EXPECT_EQ(across == 0, c.across) << across << " overtaken across flows";
        double mean = sum / static_cast<double>(d.at.size());
        if (c.order == Order::NONE) {
            // Independent uniform draws: from end to end, 40 ms give or take 10/sqrt(3 * 100,000).
            EXPECT_LT(lo, 30 * ms + ms / 100);
            EXPECT_NEAR(mean, 40.0 * ms, 0.1 * ms);
        } else {
            // Held behind a later draw, a packet leaves with it: never sooner, on average later.
            EXPECT_GT(mean, 40.5 * ms);
        }
    }
}

TEST(admit, flows) {
    // Flows are told apart by addresses, protocol and TCP or UDP ports; fragments by the first three.
    // clang-format off
    const std::string udp = hex("45 00 00 1c 00 01 00 00 40 11 00 00 0a 4d 00 01 0a 4d 00 02 c3 50 9c 40 00 08 00 00");
    // clang-format on
    auto with = [&](size_t at, uint8_t v) {
        std::string p = udp;
        p[at] = static_cast<char>(v);
        return p;
    };
    auto key = [](const std::string &p) {
        return flowkey(reinterpret_cast<const uint8_t *>(p.data()), p.size());
    };
    struct Case {
        const char *name;
        std::string other;
        bool same;
    };
    const Case cases[] = {
        {"another identification and checksum", with(5, 2), true},
        {"another source port", with(21, 0x41), false},
        {"another destination port", with(23, 0x41), false},
        {"another source address", with(15, 3), false},
        {"another destination address", with(19, 3), false},
        {"TCP instead of UDP", with(9, 6), false},
        {"a first fragment: ports not counted", with(6, 0x20), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key(c.other) == key(udp), c.same);
    }
    // A later fragment (offset 8 bytes, no ports in it) is the same flow as the first fragment.
    std::string first = with(6, 0x20), later = with(7, 1);
    later[20] = later[21] = later[22] = later[23] = 0x55;
    EXPECT_EQ(key(first), key(later));
    EXPECT_EQ(key(udp.substr(0, 19)), 0u); // too short for a head: the catch-all flow
}

TEST(admit, loss) {
    for (double p : {0.0, 0.02, 0.05, 0.5}) {
        SCOPED_TRACE(p);
        Drawn d = draw(11, Order::FLOW, p);
        // Binomial: 100,000 p lost, give or take 4.5 sqrt(100,000 p (1 - p)).
        EXPECT_NEAR(static_cast<double>(d.lost), 100000 * p, 4.5 * std::sqrt(100000 * p * (1 - p)));
    }
}

TEST(admit, seeded) {
    // --seed gives the same losses and delays again; another seed gives others.
    Drawn a = draw(3, Order::FLOW, 0.05), b = draw(3, Order::FLOW, 0.05), c = draw(4, Order::FLOW, 0.05);
    EXPECT_EQ(a.at, b.at);
    EXPECT_EQ(a.due, b.due);
    EXPECT_NE(a.at, c.at);
}

} // namespace
