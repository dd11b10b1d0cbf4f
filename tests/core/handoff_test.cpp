#include <gtest/gtest.h>

#include "handoff.h"
#include "hex.h"
#include "limiter.h"
#include "session.h"
#include "snapshot.h"
#include "world.h"

using std::chrono::milliseconds;

static const TimePoint T0 = TimePoint{} + std::chrono::hours(1);
static const Addr Home{4, 40000, {192, 0, 2, 7}};
static const Addr There{6, 41000, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}};

// A server in the middle of things: a session moving its player, a newcomer held while that
// session is asked whether it lives, a connection half-way through its request, an answer still
// on its way out, an evicted id, counted refusals and spent buckets.
struct Busy : World {
    Handoff h;
    Busy() {
        sest.connst.erase(1); // the world's own connection: here connections come as the adapter makes them
        player().pos = {4500, 1200};
        player().vel = {0, -300};
        ConnState &session = conn(1, Home);
        EXPECT_EQ(onrequest(sest, session, World::upgrade(pid), rng, log, T0).chg, Chg::BOUND);
        ConnState &newcomer = conn(2, There);
        EXPECT_EQ(onrequest(sest, newcomer, World::upgrade(pid), rng, log, T0).act, Act::HOLD);
        uint32_t gone = mkplayer(sest, 9, rng);
        uint32_t other = mkplayer(sest, 10, rng);
        sest.players.at(other).pos = {1500, 2500};
        EXPECT_TRUE(evictidle(sest, log)); // the oldest idle one: `gone`
        EXPECT_FALSE(sest.players.count(gone));
        conn(3, Home);
        EXPECT_TRUE(admit(sest.lim, 3, sourceof(Home), T0));
        conn(4, There).connf = Connf::DISCONNECTING;
        upgradefailed(sest.lim, sourceof(There), 0x0102, T0);
        ++sest.stats.refused["live_pid"];
        sest.stats.joins = 3;
        sest.stats.frames = 12345;
        sest.stats.resumed = 2;
        sest.stats.heldalive = 1;
        sest.stats.upgrades = 4;
        sest.stats.commands = 50;
        sest.stats.framesheld = 6;
        sest.keysecret = std::string(KeySecretBytes, 'k');
        sest.stats.tickdur.observe(0.003);
        sest.stats.ticklate.observe(0.0002);
        h.clock = {T0, T0 + milliseconds(200)};
        h.nextkey = 5;
        h.conns = {moved(1, "\x81\x81", ""), moved(2, World::upgrade(pid), ""), moved(3, "GET /?pid=", ""),
                   moved(4, "", "HTTP/1.1 200 OK\r\n")};
        h.conns[1].held = true;
        h.conns[2].cs.ckeyed = true;
        h.conns[3].closing = true;
        log.str("");
    }
    ConnState &conn(uint64_t key, Addr a) {
        ConnState &cs = sest.connst[key];
        cs.ckey = key;
        cs.address = a;
        return cs;
    }
    Moved moved(uint64_t key, std::string in, std::string out) {
        Moved m;
        m.key = key;
        m.cs = sest.connst.at(key);
        m.in = std::move(in);
        m.out = std::move(out);
        return m;
    }
};

TEST(handoff, carrieseverythingandlinksitagain) {
    Busy b;
    std::string bytes = encodehandoff(b.sest, b.h);
    // clang-format off
    EXPECT_EQ(bytes.substr(0, 12), hex("4d 41 5a 45 4d 4f 56 45  01 00 00 00")); // "MAZEMOVE", version 1
    // clang-format on
    ServerState got;
    Handoff gh;
    ASSERT_EQ(decodehandoff(bytes, got, gh), "");
    // Every field is written, so what reads back writes the same bytes.
    EXPECT_EQ(encodehandoff(got, gh), bytes);

    const Player &p = got.players.at(b.pid);
    EXPECT_EQ(p.connst, &got.connst.at(1)) << "the session plays its player again";
    EXPECT_EQ(got.connst.at(1).cplayer, &p);
    EXPECT_EQ(p.pheld, &got.connst.at(2)) << "the newcomer still waits for it";
    EXPECT_EQ(p.psrc, sourceof(Home));
    EXPECT_EQ(p.pos.x, 4500);
    EXPECT_EQ(p.vel.y, -300);
    ASSERT_NE(got.idle.ifirst, nullptr);
    EXPECT_EQ(got.idle.ifirst, got.idle.ilast) << "only the one never bound is idle";
    EXPECT_NE(got.idle.ifirst->pid, b.pid);
    EXPECT_EQ(got.givenup.gorder, b.sest.givenup.gorder);
    EXPECT_EQ(got.stats.refused["live_pid"], 1u);
    EXPECT_EQ(got.stats.tickdur.count, 1u);
    EXPECT_EQ(got.stats.resumed, 2u);
    EXPECT_EQ(got.stats.heldalive, 1u);
    EXPECT_EQ(got.stats.upgrades, 4u);
    EXPECT_EQ(got.stats.commands, 50u);
    EXPECT_EQ(got.stats.framesheld, 6u);
    EXPECT_EQ(got.keysecret, b.sest.keysecret) << "the keys given out still fit";

    // The limiter goes on where it was: the waiter expires on its first deadline, the spent
    // bucket is still short of a token.
    EXPECT_EQ(waiting(got.lim), 1u);
    EXPECT_EQ(nextexpiry(got.lim), nextexpiry(b.sest.lim));
    EXPECT_EQ(sources(got.lim), sources(b.sest.lim));
    EXPECT_EQ(expired(got.lim, T0 + milliseconds(FirstRequestMs)), std::vector<uint64_t>{3});

    ASSERT_EQ(gh.conns.size(), 4u);
    EXPECT_EQ(gh.conns[0].in, "\x81\x81");
    EXPECT_TRUE(gh.conns[1].held);
    EXPECT_EQ(gh.conns[1].cs.cheldat, T0);
    EXPECT_EQ(gh.conns[2].cs.address.port, Home.port);
    EXPECT_TRUE(gh.conns[2].cs.ckeyed);
    EXPECT_FALSE(gh.conns[1].cs.ckeyed);
    EXPECT_TRUE(gh.conns[3].closing);
    EXPECT_EQ(gh.conns[3].out, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(gh.clock.tsched, T0 + milliseconds(200));
    EXPECT_EQ(gh.nextkey, 5u);

    // The moved session steers and unbinds as any other.
    onframes(got, got.connst.at(1), hex("81 81 00 00 00 00 72"), T0, b.log);
    EXPECT_GT(p.vel.x, 0);
    EXPECT_EQ(unbind(got, got.connst.at(1), T0), 2u) << "its player is free: the held upgrade is woken";
}

// A sender from before resume keys ends its payload with the connections: read as ever, with no
// secret (the successor draws its own) and the new counters at 0.
// The bytes an older sender wrote: ours without the last `extra` bytes before the checksum.
static std::string older(const std::string &bytes, size_t extra) {
    std::string old = bytes.substr(0, bytes.size() - 4 - extra);
    uint64_t len = old.size() - 20; // magic, version, length
    for (int k = 0; k < 8; ++k)
        old[12 + k] = static_cast<char>(len >> 8 * k);
    uint32_t crc = crc32of(old);
    for (int k = 0; k < 4; ++k)
        old += static_cast<char>(crc >> 8 * k);
    return old;
}

TEST(handoff, readsoldersenders) {
    Busy b;
    std::string bytes = encodehandoff(b.sest, b.h);
    size_t counters = 3 * 8, keys = 4 + KeySecretBytes + 8 + 8;
    struct Case {
        const char *name;
        size_t extra;
        bool haskeys;
    };
    const Case cases[] = {
        {"without the status page's counters", counters, true},
        {"without keys either", counters + keys, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerState got;
        Handoff gh;
        ASSERT_EQ(decodehandoff(older(bytes, c.extra), got, gh), "");
        EXPECT_EQ(got.keysecret, c.haskeys ? b.sest.keysecret : "");
        EXPECT_EQ(got.stats.resumed, c.haskeys ? 2u : 0u);
        EXPECT_EQ(got.stats.upgrades, 0u);
        EXPECT_EQ(got.stats.commands, 0u);
        EXPECT_EQ(got.stats.joins, 3u);
        EXPECT_EQ(gh.conns.size(), 4u);
    }
}

TEST(handoff, readsasenderwithfewerlatenessbuckets) {
    Busy b;
    b.sest.stats.ticklate = Histogram({0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2});
    b.sest.stats.ticklate.observe(0.0002);
    b.sest.stats.ticklate.observe(0.3);
    ServerState got;
    Handoff gh;
    ASSERT_EQ(decodehandoff(encodehandoff(b.sest, b.h), got, gh), "");
    const Histogram &h = got.stats.ticklate;
    std::vector<uint64_t> want(h.counts.size(), 0);
    want.front() = 1;
    want.back() = 1; // over 0.2 is all the sender knew: above every bound here
    EXPECT_EQ(h.counts, want);
    EXPECT_EQ(h.count, 2u);
    EXPECT_EQ(got.stats.tickdur.count, 1u) << "the histogram after it reads on where it should";
}

TEST(handoff, refusesdamagedbytes) {
    Busy b;
    std::string bytes = encodehandoff(b.sest, b.h);
    for (size_t n = 0; n < bytes.size(); ++n) {
        ServerState got;
        Handoff gh;
        EXPECT_NE(decodehandoff(bytes.substr(0, n), got, gh), "") << "cut at " << n;
    }
    std::string flipped = bytes;
    flipped[bytes.size() / 2] ^= 0x20;
    std::string version = bytes;
    version[8] = 2;
    struct Case {
        std::string name, bytes, why;
    } cases[] = {
        {"a flipped bit", flipped, "checksum mismatch: the handoff is damaged"},
        {"another version", version, "handoff version 2, and this build reads version 1 only"},
        {"another file", "MAZESTAT" + bytes.substr(8), "not a handoff (wrong magic)"},
    };
    for (const Case &c : cases) {
        ServerState got;
        Handoff gh;
        EXPECT_EQ(decodehandoff(c.bytes, got, gh), c.why) << c.name;
    }
}

// Contents no sender can have made, each sealed with a good checksum: refused by what is wrong.
TEST(handoff, refusesimpossiblecontents) {
    struct Case {
        std::string name;
        void (*spoil)(Busy &);
        std::string why;
    } cases[] = {
        {"a session of an unknown player", [](Busy &b) { b.h.conns[0].cs.cpid = 77; },
         "connection 1 plays player 77, unknown or taken"},
        {"two sessions of one player", [](Busy &b) { b.h.conns[2].cs = b.h.conns[0].cs; },
         "connection 3 plays player " + std::to_string(Busy().pid) + ", unknown or taken"},
        {"a connection twice", [](Busy &b) { b.h.conns[3].key = 3; }, "connection 3 twice"},
        {"a key the sender never gave", [](Busy &b) { b.h.nextkey = 4; }, "connection 4 with flags 1"},
        {"a secret of the wrong size", [](Busy &b) { b.sest.keysecret = "short"; },
         "a key secret of 5 bytes"},
    };
    for (const Case &c : cases) {
        Busy b;
        c.spoil(b);
        ServerState got;
        Handoff gh;
        EXPECT_EQ(decodehandoff(encodehandoff(b.sest, b.h), got, gh), "damaged contents: " + c.why) << c.name;
    }
}
