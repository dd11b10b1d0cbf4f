#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "consts.h"
#include "frame.h"
#include "handshake.h"
#include "hex.h"
#include "maze.h"
#include "page.h"
#include "session.h"
#include "world.h"

static const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";

// Binds the world's connection to its player, as a successful upgrade does.
static void bind(World &w) {
    ASSERT_EQ(w.request(World::upgrade(w.pid)).act, Act::KEEP);
    ASSERT_EQ(w.cs->connf, Connf::WSREQUESTED | Connf::WSACCEPTED);
    w.log.str("");
}

TEST(join, makesaplayerandanswersitsid) {
    World w;
    std::string req = "GET / HTTP/1.1\r\ncanijoinpls: 70000\r\n\r\n";
    Outcome o = w.request(req);
    EXPECT_EQ(o.act, Act::CLOSE);
    EXPECT_EQ(o.used, req.size());
    EXPECT_EQ(w.cs->connf, Connf::DISCONNECTING);
    ASSERT_EQ(w.sest.players.size(), 2u);
    uint32_t pid = std::prev(w.sest.players.end())->first == w.pid ? w.sest.players.begin()->first
                                                                   : std::prev(w.sest.players.end())->first;
    EXPECT_EQ(pid & 0xFFFF, 4464u); // 70000 mod 65536
    const Player &p = w.sest.players.at(pid);
    EXPECT_EQ(p.pid, pid);
    EXPECT_EQ(p.prid, 0u);
    EXPECT_EQ(p.connst, nullptr);
    EXPECT_EQ(o.out, joinreply(pid));
    EXPECT_EQ(w.log.str(), "[[[[[ Incoming Request: \n" + req + "\n [Http request] " + req);
}

TEST(join, replybytes) {
    EXPECT_EQ(joinreply(65543),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: 12\r\nConnection: Closed\r\n\r\n"
              "Hello, 65543");
}

TEST(join, idsareneverzeroandneverreused) {
    World w;
    std::set<uint32_t> ids;
    for (int i = 0; i < 5000; ++i) {
        uint32_t pid = mkplayer(w.sest, 0, w.rng);
        ASSERT_NE(pid, 0u);
        ASSERT_EQ(pid & 0xFFFF, 0u);
        ASSERT_TRUE(ids.insert(pid).second);
    }
    for (uint32_t hi = 0; hi < 65536; ++hi) // every id with low half 5 is taken
        w.sest.players[hi << 16 | 5].pid = hi << 16 | 5;
    Outcome o = w.request("canijoinpls: 5\r\n");
    EXPECT_EQ(o.act, Act::DROP);
    EXPECT_NE(w.log.str().find("Error creating player\n"), std::string::npos);
}

TEST(join, wronggreeting) {
    World w;
    Outcome o = w.request("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(o.act, Act::DROP);
    EXPECT_EQ(w.cs->connf, Connf::FAILED);
    EXPECT_EQ(w.log.str(), "[[[[[ Incoming Request: \nGET /x HTTP/1.1\r\n\r\n\nWrong greeting message\n");
}

TEST(upgrade, outcomes) {
    struct Case {
        const char *name;
        int pidsel; // 0: the player's pid, 1: an unknown one, 2: none in the request
        bool live;  // the player already has a session
        std::string key;
        int act;
        std::string logtail;
        bool charged = false; // to the source's buckets
    };
    const Case cases[] = {
        {"accepted", 0, false, Key, Act::KEEP, "Client key = '" + Key + "' \n\n"},
        {"missing pid", 2, false, Key, Act::KEEP, "Websocket connection request missing pid=\n"},
        {"unknown pid", 1, false, Key, Act::DROP, "Someone is messing with pid\n", true},
        // Held while its session is asked whether it lives (tests/core/resume_test.cpp).
        {"live session", 0, true, Key, Act::HOLD, " has a session: asking it whether it lives\n"},
        {"live session, no key", 0, true, "abc", Act::DROP, "Player with this pid already connected\n", true},
        {"short key", 0, false, "abc", Act::DROP, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ConnState other;
        if (c.live)
            w.player().connst = &other;
        std::string req = World::upgrade(c.pidsel == 1 ? w.pid + 1 : w.pid, c.key);
        if (c.pidsel == 2)
            req.replace(req.find("pid="), 4, "xyz=");
        Outcome o = w.request(req);
        EXPECT_EQ(o.act, c.act);
        EXPECT_EQ(o.charged, c.charged);
        bool held = c.act == Act::HOLD;
        EXPECT_EQ(o.used, held ? 0 : req.size()) << "a held request stays for the decision";
        std::string tail = held ? "Player " + std::to_string(w.pid) + c.logtail : c.logtail;
        EXPECT_EQ(w.log.str(), "[[[[[ Incoming Request: \n" + req + "\n" + tail);
        bool accepted = c.act == Act::KEEP && c.pidsel == 0;
        EXPECT_EQ(o.out, accepted ? acceptreply(Key) + hex("89 00") : "");
        EXPECT_EQ(w.cs->connf, accepted ? Connf::WSREQUESTED | Connf::WSACCEPTED
                               : held   ? Connf::HELD
                                        : Connf::RESET);
        EXPECT_EQ(w.cs->cpid, accepted ? w.pid : 0u);
        if (accepted) {
            EXPECT_EQ(w.player().connst, w.cs);
            EXPECT_EQ(w.player().prid, w.sest.campaign[0]->rid);
        } else {
            EXPECT_EQ(w.player().connst, c.live ? &other : nullptr);
        }
    }
}

TEST(upgrade, returningplayerkeepsposandvel) {
    World w;
    w.player().pos = {4500, 1200};
    w.player().vel = {300, 0};
    bind(w);
    unbind(w.sest, *w.cs, {});
    w.cs = &w.sest.connst[2];
    bind(w);
    EXPECT_EQ(w.player().pos.x, 4500);
    EXPECT_EQ(w.player().vel.x, 300);
    EXPECT_EQ(w.player().connst, w.cs);
}

// A full store gives up the player that has gone without a session the longest, counting one
// that never bound from its join; a player with a session is never given up.
TEST(store, fullstoregivesuptheplayeridlethelongest) {
    World w; // holds player A (w.pid), unbound since its join
    w.sest.maxplayers = 3;
    auto join = [&](uint32_t n) {
        w.log.str("");
        Outcome o = w.request("canijoinpls: " + std::to_string(n) + "\r\n");
        *w.cs = ConnState{};
        size_t at = o.out.rfind("Hello, ");
        return at == std::string::npos ? 0u : uint32_t(std::stoul(o.out.substr(at + 7)));
    };
    uint32_t a = w.pid, b = join(1), c = join(2);
    ASSERT_EQ(w.sest.players.size(), 3u);
    ConnState *sa = w.cs;
    bind(w); // A plays from now on
    w.cs = &w.sest.connst[2];

    uint32_t d = join(3); // B is the oldest without a session
    EXPECT_EQ(w.sest.players.count(b), 0u);
    EXPECT_NE(w.log.str().find("\nEvicting player " + std::to_string(b) + ": "), std::string::npos)
        << w.log.str();
    unbind(w.sest, *sa, {}); // A leaves: it is now the newest without a session
    join(4);
    EXPECT_EQ(w.sest.players.count(c), 0u);
    join(5);
    EXPECT_EQ(w.sest.players.count(d), 0u);
    EXPECT_EQ(w.sest.players.count(a), 1u);
    EXPECT_EQ(w.sest.players.size(), 3u);
    EXPECT_EQ(w.sest.stats.evictions, 3u);

    // Every player with a session: the join is refused and nobody is given up.
    for (auto &[pid, p] : w.sest.players) {
        if (p.connst)
            continue;
        w.pid = pid;
        w.cs = &w.sest.connst[100 + pid];
        bind(w);
    }
    w.cs = &w.sest.connst[3];
    EXPECT_EQ(w.request("canijoinpls: 6\r\n").act, Act::DROP);
    EXPECT_NE(w.log.str().find("Error creating player\n"), std::string::npos);
    EXPECT_EQ(w.sest.players.size(), 3u);
}

// A player given up for room leaves its id behind. With room for one player, every join of one
// number gives up the last: each id is new, and once the number's ids are all live or remembered
// its joins are refused instead of handed an old one, and the player in the store stays.
TEST(store, givenupidsgotonolaterjoin) {
    World w;
    w.sest.maxplayers = 1;
    std::set<uint32_t> handed{w.pid};
    uint32_t last = 0;
    int refused = 0;
    for (int i = 0; i < 70000; ++i) {
        w.log.str("");
        *w.cs = ConnState{};
        Outcome o = w.request("canijoinpls: 7\r\n");
        if (o.act == Act::DROP) {
            ++refused;
            ASSERT_EQ(w.log.str().find("Evicting"), std::string::npos) << "a refused join gave up a player";
            continue;
        }
        last = uint32_t(std::stoul(o.out.substr(o.out.rfind("Hello, ") + 7)));
        ASSERT_TRUE(handed.insert(last).second) << "join " << i << " was handed " << last << " again";
    }
    EXPECT_GT(handed.size(), 65000u); // the number ran nearly dry before joins were refused
    EXPECT_GT(refused, 4000);
    ASSERT_EQ(w.sest.players.size(), 1u);
    EXPECT_EQ(w.sest.players.begin()->first, last);
}

// The remembered ids are bounded: the oldest is kept until RememberedIds ids are remembered
// after it, then forgotten.
TEST(store, rememberedidsarebounded) {
    World w;
    w.sest.maxplayers = 1;
    uint32_t first = w.pid;
    for (size_t i = 0; i <= RememberedIds; ++i) {
        if (i == RememberedIds) {
            EXPECT_EQ(w.sest.givenup.gids.count(first), 1u) << "kept until the last moment";
        }
        ASSERT_TRUE(evictidle(w.sest, w.log));
        w.log.str("");
        ASSERT_NE(mkplayer(w.sest, uint32_t(i), w.rng), 0u);
    }
    EXPECT_EQ(w.sest.givenup.gids.size(), RememberedIds);
    EXPECT_EQ(w.sest.givenup.gorder.size(), RememberedIds);
    EXPECT_EQ(w.sest.givenup.gids.count(first), 0u) << "the oldest was forgotten";
}

// Ten unknown or taken pids empty an address's bucket; then even the right pid is refused, the
// refusals are logged once a second, and a token comes back every 6 s.
TEST(upgrade, failedupgradesemptytheaddressbucket) {
    World w;
    w.cs->address = Addr{4, 0, {192, 0, 2, 7}};
    ConnState other; // a second address, untouched by the first one's failures
    other.address = Addr{4, 0, {192, 0, 2, 8}};
    TimePoint t0{};
    using std::chrono::milliseconds;
    auto upgrade = [&](ConnState &cs, uint32_t pid, TimePoint t) {
        w.log.str("");
        cs.connf = Connf::RESET;
        Outcome o = onrequest(w.sest, cs, World::upgrade(pid), w.rng, w.log, t);
        if (o.act == Act::KEEP)
            unbind(w.sest, cs, t);
        return o.act;
    };
    // A worker that does not play the player judges the same buckets before passing it on.
    auto past = [&](ConnState &cs, TimePoint t) { return pastbuckets(w.sest, cs, World::upgrade(w.pid), t); };
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(past(*w.cs, t0 + milliseconds(i)));
        ASSERT_EQ(upgrade(*w.cs, w.pid + 1, t0 + milliseconds(i)), Act::DROP);
    }
    EXPECT_FALSE(past(*w.cs, t0 + milliseconds(10)));
    EXPECT_TRUE(past(other, t0 + milliseconds(10)));
    EXPECT_TRUE(pastbuckets(w.sest, *w.cs, "GET /metrics HTTP/1.1\r\n\r\n", t0 + milliseconds(10)));
    EXPECT_EQ(upgrade(*w.cs, w.pid, t0 + milliseconds(10)), Act::DROP) << "the right pid, bucket empty";
    EXPECT_EQ(w.log.str(), "Refusing an upgrade from 192.0.2.7: too many unknown or taken pids\n");
    EXPECT_EQ(upgrade(*w.cs, w.pid, t0 + milliseconds(500)), Act::DROP);
    EXPECT_EQ(w.log.str(), "") << "a second refusal within the second is not logged";
    EXPECT_EQ(upgrade(*w.cs, w.pid, t0 + milliseconds(1010)), Act::DROP);
    EXPECT_EQ(w.log.str(),
              "Refusing an upgrade from 192.0.2.7: too many unknown or taken pids (1 more not logged)\n");
    EXPECT_EQ(w.sest.stats.refused["upgrade_bucket"], 3u);
    EXPECT_EQ(upgrade(other, w.pid, t0 + milliseconds(1010)), Act::KEEP) << "another address";
    EXPECT_TRUE(past(*w.cs, t0 + milliseconds(6000)));
    EXPECT_EQ(upgrade(*w.cs, w.pid, t0 + milliseconds(6000)), Act::KEEP) << "a token came back";
    EXPECT_EQ(upgrade(*w.cs, w.pid + 1, t0 + milliseconds(6001)), Act::DROP);
    EXPECT_EQ(upgrade(*w.cs, w.pid, t0 + milliseconds(6002)), Act::DROP) << "and it is spent";
}

static Addr addrof(Source s) {
    Addr a{s.family, 1234, {}};
    int n = s.family == 6 ? 8 : 4;
    for (int i = 0; i < n; ++i)
        a.ip[i] = uint8_t(s.bits >> 8 * (n - 1 - i));
    return a;
}

// A request from `from` on a fresh connection at `t`; a session it opens ends at once.
static Outcome from(World &w, Source src, std::string_view req, TimePoint t) {
    ConnState &cs = w.sest.connst[w.sest.connst.rbegin()->first + 1];
    cs.address = addrof(src);
    w.log.str("");
    Outcome o = onrequest(w.sest, cs, req, w.rng, w.log, t);
    if (o.chg == Chg::BOUND)
        unbind(w.sest, cs, t);
    return o;
}

// Guesses at ids, one every 100 ms for ten minutes, however they are spread over the addresses of
// one allocation or aimed at one number from many: the server judges no more of them than one
// address's bucket allows, 10 and one per 6 s.
TEST(upgrade, guessesfromoneallocationoratonenumberarebounded) {
    struct Case {
        const char *what;
        std::function<Source(uint32_t)> src;
        std::function<uint16_t(uint32_t)> num;
    };
    const Case cases[] = {
        {"one /64, any numbers",
         [](uint32_t) {
             return Source{6, 0x20010db800010001};
         },
         [](uint32_t i) { return uint16_t(1000 + i); }},
        {"every /64 of one /48, any numbers",
         [](uint32_t i) {
             return Source{6, 0x20010db800010000u + i};
         },
         [](uint32_t i) { return uint16_t(1000 + i); }},
        {"a /48 each, one number",
         [](uint32_t i) {
             return Source{6, 0x20010db800000000u + (uint64_t{i} << 16)};
         },
         [](uint32_t) { return uint16_t(7); }},
        {"an IPv4 address each, one number",
         [](uint32_t i) {
             return Source{4, 0x0A000000u + i};
         },
         [](uint32_t) { return uint16_t(7); }},
    };
    using std::chrono::milliseconds;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w; // its one player has number 258, which no guess names
        for (uint32_t i = 0; i < 6000; ++i) {
            uint32_t pid = (i % 65535 + 1) << 16 | c.num(i);
            ASSERT_EQ(from(w, c.src(i), World::upgrade(pid), TimePoint{} + milliseconds(100 * i)).act,
                      Act::DROP);
        }
        uint64_t judged = w.sest.stats.refused["unknown_pid"];
        EXPECT_LE(judged, 10u + 600 / 6);
        EXPECT_GE(judged, 10u + 590 / 6); // and the bucket does refill at its rate
    }
}

// Strangers who empty a bucket the holder shares, the number's or its /48's, keep out guesses but
// not the holder at the source of its last session (or of its join before any): its id is no
// guess. From anywhere else it is refused like a guess, and a guesser at its own source pays with
// that source's own tokens.
TEST(upgrade, aplayersownsourcepassesbucketsothersemptied) {
    const Source home{6, 0x20010db800010001}, sameslash48{6, 0x20010db8000100ff}, away{4, 0xC6336401};
    struct Probe {
        Source src;
        int act;
    };
    struct Case {
        const char *what;
        bool playsaway; // a session from `away` before the strangers come
        std::function<void(World &, uint32_t, TimePoint)> strangers;
        std::vector<Probe> probes; // the holder's upgrades afterwards
    };
    auto wrong = [](uint32_t pid, uint32_t k) { return (pid + (k + 1) * 0x10000) | (pid & 0xFFFF); };
    const Case cases[] = {
        {"ten IPv4 addresses empty the number",
         false,
         [&](World &w, uint32_t pid, TimePoint t) {
             for (uint32_t k = 0; k < 10; ++k)
                 from(w, {4, 0x0A000001 + k}, World::upgrade(wrong(pid, k)), t);
         },
         {{home, Act::KEEP}, {away, Act::DROP}, {sameslash48, Act::DROP}}},
        {"ten neighbours in its /48 empty the /48",
         false,
         [&](World &w, uint32_t pid, TimePoint t) {
             for (uint32_t k = 0; k < 10; ++k)
                 from(w, {6, 0x20010db800010100u + k}, World::upgrade(wrong(pid, k) + 1), t);
         },
         {{home, Act::KEEP}, {sameslash48, Act::DROP}, {away, Act::KEEP}}},
        {"its last session's source is its own",
         true,
         [&](World &w, uint32_t pid, TimePoint t) {
             for (uint32_t k = 0; k < 10; ++k)
                 from(w, {4, 0x0A000001 + k}, World::upgrade(wrong(pid, k)), t);
         },
         {{home, Act::DROP}, {away, Act::KEEP}}},
        {"a guesser at its source pays with the source's tokens",
         false,
         [&](World &w, uint32_t pid, TimePoint t) {
             for (uint32_t k = 0; k < 10; ++k)
                 from(w, {4, 0x0A000001 + k}, World::upgrade(wrong(pid, k)), t);
             for (uint32_t k = 10; k < 20; ++k)
                 EXPECT_EQ(from(w, home, World::upgrade(wrong(pid, k)), t).act, Act::DROP);
         },
         {{home, Act::DROP}}},
    };
    using std::chrono::seconds;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        TimePoint t{};
        Outcome j = from(w, home, "canijoinpls: 77\r\n", t);
        uint32_t pid = uint32_t(std::stoul(j.out.substr(j.out.rfind("Hello, ") + 7)));
        if (c.playsaway) {
            ASSERT_EQ(from(w, away, World::upgrade(pid), t).chg, Chg::BOUND);
        }
        c.strangers(w, pid, t + seconds(1));
        for (const Probe &p : c.probes) {
            SCOPED_TRACE(sourcetext(p.src));
            Outcome o = from(w, p.src, World::upgrade(pid), t + seconds(2));
            EXPECT_EQ(o.act, p.act);
            bool logged =
                w.log.str().find("Refusing an upgrade from " + sourcetext(p.src)) != std::string::npos;
            EXPECT_EQ(logged, o.act == Act::DROP) << w.log.str();
        }
    }
}

struct FrameCase {
    const char *name;
    std::string in;
    Vec2 vel;        // after, from (0, 0)
    std::string out; // bytes the server answers with
    int act;
    std::string log = "";
};

static const std::string CloseRest = "Close received. Closing.\n";

static const FrameCase framecases[] = {
    {"masked r",
     hex("81 81 01 02 03 04 73"),
     {300, 0},
     "",
     Act::WAIT,
     "[[[[[ Incoming Request: \n" + hex("81 81 01 02 03 04 73") +
         "\nread 7 bytes: 81 81 1 2 3 4 73  inbytes[0] = 81\nr\n"},
    {"unmasked u", hex("81 01 75"), {0, 300}, "", Act::WAIT},
    {"two frames in one read", hex("81 81 00 00 00 00 72 81 81 00 00 00 00 64"), {300, -300}, "", Act::WAIT},
    {"binary and continuation steer too",
     hex("82 81 00 00 00 00 6c 80 81 00 00 00 00 75"),
     {-300, 300},
     "",
     Act::WAIT},
    {"empty text is no command", hex("81 80 00 00 00 00"), {0, 0}, "", Act::WAIT},
    {"bare letter is not a frame", "r", {0, 0}, "", Act::WAIT, ""},
    {"ping echoes its payload", hex("89 83 00 00 00 00") + "abc", {0, 0}, hex("8a 03") + "abc", Act::WAIT},
    {"empty ping", hex("89 80 01 02 03 04"), {0, 0}, hex("8a 00"), Act::WAIT},
    {"pong",
     hex("8a 80 01 02 03 04"),
     {0, 0},
     "",
     Act::WAIT,
     "[[[[[ Incoming Request: \n" + hex("8a 80 01 02 03 04") +
         "\nread 6 bytes: 8a 80 1 2 3 4  inbytes[0] = 8a\n  pong received\n"},
    {"close 1001", hex("88 82 00 00 00 00 03 e9"), {0, 0}, hex("88 02 03 e9"), Act::CLOSE},
    {"close with a reason", hex("88 84 00 00 00 00 03 e8 6f 6b"), {0, 0}, hex("88 02 03 e8"), Act::CLOSE},
    {"empty close", hex("88 80 00 00 00 00"), {0, 0}, hex("88 00"), Act::CLOSE},
    {"a command after a close is not applied",
     hex("88 80 00 00 00 00 81 81 00 00 00 00 72"),
     {0, 0},
     hex("88 00"),
     Act::CLOSE},
    {"oversize",
     hex("81 fe 10 01 00 00 00 00"),
     {0, 0},
     hex("88 02 03 f1"),
     Act::CLOSE,
     "! weird packet received: 4097 + 8 != 9\n"},
    {"64-bit length near 2^64",
     hex("81 ff ff ff ff ff ff ff ff f0 01 02"),
     {0, 0},
     hex("88 02 03 f1"),
     Act::CLOSE,
     "! weird packet received: 18446744073709551600 + 14 != 13\n"},
    {"masked close 1000", hex("88 82 11 22 33 44 12 ca"), {0, 0}, hex("88 02 03 e8"), Act::CLOSE},
    {"ping of 125 bytes is echoed",
     hex("89 fd 00 00 00 00") + std::string(125, 'p'),
     {0, 0},
     hex("8a 7d") + std::string(125, 'p'),
     Act::WAIT},
    {"non-final text still steers", hex("01 01 72"), {300, 0}, "", Act::WAIT},
    {"ping declaring 126, refused from its header",
     hex("89 fe 00 7e 01 02 03 04"),
     {0, 0},
     hex("88 02 03 ea"),
     Act::CLOSE,
     "! bad control frame: opcode 9, 126 bytes\n"},
    {"ping with 126 payload bytes",
     hex("89 fe 00 7e 00 00 00 00") + std::string(126, 'p'),
     {0, 0},
     hex("88 02 03 ea"),
     Act::CLOSE},
    {"pong of 126 bytes, unmasked",
     hex("8a 7e 00 7e") + std::string(126, 'p'),
     {0, 0},
     hex("88 02 03 ea"),
     Act::CLOSE},
    {"close declaring 2^64 - 1 is a protocol error, not an oversize one",
     hex("88 ff ff ff ff ff ff ff ff ff 00 00 00 00"),
     {0, 0},
     hex("88 02 03 ea"),
     Act::CLOSE,
     "! bad control frame: opcode 8, 18446744073709551615 bytes\n"},
    {"non-final ping",
     hex("09 80 00 00 00 00"),
     {0, 0},
     hex("88 02 03 ea"),
     Act::CLOSE,
     "! bad control frame: opcode 9, 0 bytes, not final\n"},
    {"non-final pong", hex("0a 80 00 00 00 00"), {0, 0}, hex("88 02 03 ea"), Act::CLOSE},
    {"non-final close", hex("08 82 00 00 00 00 03 e8"), {0, 0}, hex("88 02 03 ea"), Act::CLOSE},
    {"close with 1 byte",
     hex("88 81 00 00 00 00 03"),
     {0, 0},
     hex("88 02 03 ea"),
     Act::CLOSE,
     "[[[[[ Incoming Request: \n" + hex("88 81") +
         "\nread 7 bytes: 88 81 0 0 0 0 3  inbytes[0] = 88\n! bad close frame: 1 byte, no status\n"},
    {"what came before a broken frame is still answered and applied",
     hex("81 01 72 89 81 00 00 00 00 61 0a 00"),
     {300, 0},
     hex("8a 01 61 88 02 03 ea"),
     Act::CLOSE},
};

TEST(frames, table) {
    for (const FrameCase &c : framecases) {
        SCOPED_TRACE(c.name);
        World w;
        bind(w);
        Exact in(c.in);
        Outcome o = onframes(w.sest, *w.cs, in.view(), {}, w.log);
        EXPECT_EQ(o.act, c.act);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(w.player().vel.x, c.vel.x);
        EXPECT_EQ(w.player().vel.y, c.vel.y);
        if (!c.log.empty()) {
            EXPECT_EQ(w.log.str(), c.log);
        }
        bool closing = c.act == Act::CLOSE;
        EXPECT_EQ(w.cs->connf, closing ? Connf::DISCONNECTING : Connf::WSREQUESTED | Connf::WSACCEPTED);
        EXPECT_EQ(w.player().connst, closing ? nullptr : w.cs); // a closed player may come back at once
        EXPECT_EQ(w.cs->cpid, closing ? 0u : w.pid);
        if (closing) {
            EXPECT_EQ(o.used, c.in.size());
        }
    }
}

// The adapter keeps what was not used and calls again with more; any cut gives the same game.
TEST(frames, cutateverybyte) {
    for (const FrameCase &c : framecases) {
        if (c.act != Act::WAIT)
            continue;
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k <= c.in.size(); ++k) {
            World w;
            bind(w);
            std::string pending, out;
            for (std::string piece : {c.in.substr(0, k), c.in.substr(k)}) {
                pending += piece;
                Exact in(pending);
                Outcome o = onframes(w.sest, *w.cs, in.view(), {}, w.log);
                out += o.out;
                pending.erase(0, o.used);
            }
            EXPECT_EQ(out, c.out) << "cut at " << k;
            EXPECT_EQ(w.player().vel.x, c.vel.x) << "cut at " << k;
            EXPECT_EQ(w.player().vel.y, c.vel.y) << "cut at " << k;
        }
    }
}

// Whatever the cut, a session that ends ends with the same bytes, having applied the same commands.
TEST(frames, closingcutateverybyte) {
    for (const FrameCase &c : framecases) {
        if (c.act != Act::CLOSE)
            continue;
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k <= c.in.size(); ++k) {
            World w;
            bind(w);
            std::string pending, out;
            bool closed = false;
            for (std::string piece : {c.in.substr(0, k), c.in.substr(k)}) {
                pending += piece;
                Exact in(pending);
                Outcome o = onframes(w.sest, *w.cs, in.view(), {}, w.log);
                out += o.out;
                pending.erase(0, o.used);
                if ((closed = o.act == Act::CLOSE))
                    break;
            }
            EXPECT_TRUE(closed) << "cut at " << k;
            EXPECT_EQ(out, c.out) << "cut at " << k;
            EXPECT_EQ(w.player().vel.x, c.vel.x) << "cut at " << k;
            EXPECT_EQ(w.player().vel.y, c.vel.y) << "cut at " << k;
        }
    }
}

// A close's status is echoed when it may be sent, and answered with 1002 when it may not; the
// reason after it never changes that.
TEST(frames, closestatus) {
    struct Case {
        uint16_t status;
        bool ok;
    };
    // clang-format off
    const Case cases[] = {
        {1000, true},  {1003, true},  {1007, true},  {1014, true},  {3000, true},  {4999, true},
        {0, false},    {999, false},  {1004, false}, {1005, false}, {1006, false}, {1015, false},
        {1016, false}, {2999, false}, {5000, false}, {65535, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        std::string status{static_cast<char>(c.status >> 8), static_cast<char>(c.status & 0xFF)};
        for (std::string reason : {"", "bye"}) {
            World w;
            bind(w);
            std::string in = wsframe(Op::CLOSE, status + reason);
            Outcome o = onframes(w.sest, *w.cs, in, {}, w.log);
            EXPECT_EQ(o.act, Act::CLOSE);
            EXPECT_EQ(o.used, in.size());
            EXPECT_EQ(o.out, c.ok ? hex("88 02") + status : hex("88 02 03 ea"));
            std::string tail = c.ok ? "Close received. Closing.\n"
                                    : "! bad close frame: status " + std::to_string(c.status) + "\n";
            EXPECT_TRUE(w.log.str().ends_with(tail)) << w.log.str();
            EXPECT_EQ(w.player().connst, nullptr);
            EXPECT_EQ(w.cs->connf, Connf::DISCONNECTING);
        }
    }
}

TEST(httproutes, pageandmetrics) {
    World w;
    Outcome page = w.request("GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(page.act, Act::CLOSE);
    EXPECT_EQ(w.cs->connf, Connf::DISCONNECTING);
    EXPECT_TRUE(page.out.starts_with(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
    size_t body = page.out.find("\r\n\r\n") + 4;
    EXPECT_NE(page.out.find("Content-Length: " + std::to_string(page.out.size() - body) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(page.out.substr(body), indexpage());

    World m;
    m.request("canijoinpls: 1\r\n");
    m.cs->connf = Connf::RESET;
    m.request("GET /nope HTTP/1.1\r\n\r\n");
    m.cs->connf = Connf::RESET;
    m.sest.stats.tickdur.observe(0.0003);
    m.sest.stats.tickdur.observe(0.5);
    Outcome o = m.request("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(o.act, Act::CLOSE);
    for (const char *line :
         {"\r\n\r\n# HELP mazeserver_players ", "\nmazeserver_players 2\n", "\nmazeserver_joins_total 1\n",
          "\nmazeserver_connections 1\n", "\nmazeserver_refused_total{reason=\"wrong_greeting\"} 1\n",
          "\n# TYPE mazeserver_tick_duration_seconds histogram\n",
          "\nmazeserver_tick_duration_seconds_bucket{le=\"0.00025\"} 0\n",
          "\nmazeserver_tick_duration_seconds_bucket{le=\"0.0005\"} 1\n",
          "\nmazeserver_tick_duration_seconds_bucket{le=\"+Inf\"} 2\n",
          "\nmazeserver_tick_duration_seconds_sum 0.5003\n", "\nmazeserver_tick_duration_seconds_count 2\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line;
    EXPECT_TRUE(
        o.out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
}
