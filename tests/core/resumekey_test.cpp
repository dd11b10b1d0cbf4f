#include <gtest/gtest.h>

#include <sstream>

#include "frame.h"
#include "handshake.h"
#include "hex.h"
#include "reply.h"
#include "request.h"
#include "resumekey.h"
#include "session.h"
#include "world.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

static const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";
static const TimePoint T0 = TimePoint{} + std::chrono::hours(1);

static std::string secret32() {
    std::string s;
    for (int i = 0; i < 32; ++i)
        s += static_cast<char>(i);
    return s;
}

// An upgrade for pid with `query` after its pid parameter ("&key=...").
static std::string upgradeq(uint32_t pid, std::string_view query) {
    return "GET /?pid=" + std::to_string(pid) + std::string(query) +
           " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Key +
           "\r\n\r\n";
}

static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Addr{4, 0, {a, b, c, d}};
}

static Addr v6(uint16_t slash48, uint16_t sub) { // 2001:db8:<slash48>:<sub>::1
    return Addr{6,
                0,
                {0x20, 0x01, 0x0d, 0xb8, uint8_t(slash48 >> 8), uint8_t(slash48), uint8_t(sub >> 8),
                 uint8_t(sub), 0, 0, 0, 0, 0, 0, 0, 1}};
}

// HMAC-SHA256 of the id's four little-endian bytes, its first 16 bytes in hex: the fixture was
// computed apart from our code (Python's hmac module), so a key that changed shape would show.
TEST(resumekey, keys) {
    const std::string s = secret32();
    EXPECT_EQ(resumekey(s, 0x12345678), "4130676f9f1fce2b3d3140c8c33aa10d");
    EXPECT_EQ(resumekey("", 0x12345678), "") << "no secret, no key";
    EXPECT_NE(resumekey(s, 0x12345679), resumekey(s, 0x12345678));
    EXPECT_NE(resumekey(s.substr(1) + "x", 0x12345678), resumekey(s, 0x12345678));
    struct Case {
        const char *name;
        std::string secret;
        std::string key;
        bool fits;
    };
    const Case cases[] = {
        {"its own key", s, "4130676f9f1fce2b3d3140c8c33aa10d", true},
        {"upper case is another key", s, "4130676F9F1FCE2B3D3140C8C33AA10D", false},
        {"one digit off", s, "4130676f9f1fce2b3d3140c8c33aa10e", false},
        {"cut short", s, "4130676f9f1fce2b3d3140c8c33aa10", false},
        {"one digit more", s, "4130676f9f1fce2b3d3140c8c33aa10d0", false},
        {"empty", s, "", false},
        {"another process's secret", s.substr(1) + "x", "4130676f9f1fce2b3d3140c8c33aa10d", false},
        {"no secret accepts nothing", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyfits(c.secret, 0x12345678, Exact(c.key).view()), c.fits);
    }
}

// The parameter is read from the request line alone, and for a join only before its header:
// the verdict is the same however the request was cut.
TEST(resumekey, judged) {
    struct Case {
        const char *name;
        std::string in;
        int req;
        bool haskey;
        std::string rkey;
    };
    const Case cases[] = {
        {"join asks", "GET /?key=1 HTTP/1.1\r\ncanijoinpls: 7\r\n\r\n", Req::JOIN, true, ""},
        {"join does not", "GET / HTTP/1.1\r\ncanijoinpls: 7\r\n\r\n", Req::JOIN, false, ""},
        {"join, key after the header", "GET / HTTP/1.1\r\ncanijoinpls: 7\r\nX: ?key=1\r\n\r\n", Req::JOIN,
         false, ""},
        {"a parameter named otherwise", "GET /?monkey=1 HTTP/1.1\r\ncanijoinpls: 7\r\n\r\n", Req::JOIN, false,
         ""},
        {"upgrade presents", upgradeq(9, "&key=abc"), Req::UPGRADE, true, "abc"},
        {"upgrade, key first",
         "GET /?key=abc&pid=9 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", Req::UPGRADE,
         true, "abc"},
        {"upgrade, empty key", upgradeq(9, "&key="), Req::UPGRADE, true, ""},
        {"upgrade, key then more", upgradeq(9, "&key=abc&x=1"), Req::UPGRADE, true, "abc"},
        {"upgrade without", upgradeq(9, ""), Req::UPGRADE, false, ""},
        {"key in a header only",
         "GET /?pid=9 HTTP/1.1\r\nCookie: a=1&key=abc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         Req::UPGRADE, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exact whole(c.in);
        Judged j = judgereq(whole.view());
        EXPECT_EQ(j.req, c.req);
        EXPECT_EQ(j.haskey, c.haskey);
        EXPECT_EQ(j.rkey, c.rkey);
        for (size_t k = 1; k < c.in.size(); ++k) { // cut anywhere: wait, or the same verdict
            Judged p = judgereq(Exact(c.in.substr(0, k)).view());
            if (p.req != Req::WAIT) {
                EXPECT_EQ(std::make_pair(p.req, p.haskey), std::make_pair(c.req, c.haskey)) << "cut at " << k;
            }
        }
    }
}

// A key goes only to a join that asks for it, from a process that has a secret; every other join
// gets the bytes it always got.
TEST(resumekey, joinreply) {
    struct Case {
        const char *name;
        bool secret;
        std::string in;
        bool keyed;
    };
    const Case cases[] = {
        {"asked", true, "GET /?key=1 HTTP/1.1\r\ncanijoinpls: 7\r\n\r\n", true},
        {"not asked", true, "GET / HTTP/1.1\r\ncanijoinpls: 7\r\n\r\n", false},
        {"a bare join line", true, "canijoinpls: 7\r\n", false},
        {"asked, no secret", false, "GET /?key=1 HTTP/1.1\r\ncanijoinpls: 7\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.secret)
            w.sest.keysecret = secret32();
        Outcome o = w.request(c.in);
        ASSERT_EQ(o.act, Act::CLOSE);
        uint32_t pid = w.sest.players.rbegin()->first == w.pid ? w.sest.players.begin()->first
                                                               : w.sest.players.rbegin()->first;
        std::string body = "Hello, " + std::to_string(pid);
        if (c.keyed)
            body += "\nkey=" + resumekey(secret32(), pid);
        EXPECT_EQ(o.out, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: " +
                             std::to_string(body.size()) + "\r\nConnection: Closed\r\n\r\n" + body);
        EXPECT_EQ(w.log.str().find("key=" + resumekey(secret32(), pid)), std::string::npos);
    }
}

// A stranger tries the holder's number once a second and keeps the number's bucket (or, from many
// /64s, its /48's) empty. The holder, its link cut, comes back from a new address: with its key it
// is held at once and resumes when the probe ends; with a stale or empty key it is told the
// buckets are empty, as a close frame it can read, never the bare drop of an unknown id; without
// opting in it sees exactly what it always saw.
TEST(resumekey, attack) {
    struct Case {
        const char *name;
        bool fromslash48; // the stranger uses a new /64 of one /48 for each try, else one address
        std::string query;
        int verdict; // what each of the holder's tries is told: held, busy or dropped
    };
    constexpr int HELD = 0, BUSY = 1, DROPPED = 2;
    const std::string right = "right";
    const Case cases[] = {
        {"one address, right key", false, right, HELD},
        {"one address, stale key", false, "&key=0123456789abcdef0123456789abcdef", BUSY},
        {"one address, empty key", false, "&key=", BUSY},
        {"one address, not opted in", false, "", DROPPED},
        {"a /48, right key", true, right, HELD},
        {"a /48, stale key", true, "&key=0123456789abcdef0123456789abcdef", BUSY},
        {"a /48, not opted in", true, "", DROPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.sest.keysecret = secret32();
        ConnState &old = w.sest.connst[1];
        old.ckey = 1;
        old.address = c.fromslash48 ? v6(7, 1) : v4(198, 51, 100, 1);
        w.player().psrc = sourceof(old.address);
        ASSERT_EQ(onrequest(w.sest, old, World::upgrade(w.pid), w.rng, w.log, T0).chg, Chg::BOUND);
        std::string query = c.query == right ? "&key=" + resumekey(w.sest.keysecret, w.pid) : c.query;
        uint64_t next = 100;
        int verdicts[3] = {};
        for (int s = 1; s <= 300; ++s) { // five minutes of attack, a try a second
            TimePoint t = T0 + seconds(s);
            ConnState &a = w.sest.connst[next];
            a.ckey = next++;
            a.address = c.fromslash48 ? v6(7, uint16_t(1000 + s)) : v4(203, 0, 113, 9);
            uint32_t guess = uint32_t(s) << 16 | (w.pid & 0xFFFF);
            onrequest(w.sest, a, World::upgrade(guess == w.pid ? guess + 0x10000 : guess), w.rng, w.log, t);
            w.sest.connst.erase(a.ckey);
            if (s % 30 != 15)
                continue;
            // The holder tries from a new address of its own (in the stranger's /48 for that case).
            ConnState &h = w.sest.connst[next];
            h.ckey = next++;
            h.address = c.fromslash48 ? v6(7, uint16_t(60000 + s)) : v4(192, 0, 2, uint8_t(s / 30));
            Outcome o = oninput(w.sest, h, upgradeq(w.pid, query), t + milliseconds(500), w.rng, w.log);
            std::string busy = acceptreply(Key) + hex("88 10 11 4d") + "too many tries"; // 4429
            if (o.act == Act::HOLD) {
                ++verdicts[HELD];
                unbind(w.sest, h, t + milliseconds(600)); // it leaves; the session plays on
            } else if (o.act == Act::CLOSE && o.out == busy) {
                ++verdicts[BUSY];
            } else if (o.act == Act::DROP && o.out.empty()) {
                ++verdicts[DROPPED];
            }
            w.sest.connst.erase(h.ckey);
        }
        EXPECT_EQ(verdicts[c.verdict], 10)
            << "held " << verdicts[HELD] << ", busy " << verdicts[BUSY] << ", dropped " << verdicts[DROPPED];
        EXPECT_EQ(w.player().connst, &old);

        // The holder with its key, after the attack's five minutes: held, and at the probe's end
        // its silent session's player is its own.
        if (c.verdict != HELD)
            continue;
        ConnState &h = w.sest.connst[next];
        h.ckey = next++;
        h.address = v4(192, 0, 2, 200);
        TimePoint t = T0 + seconds(301);
        ASSERT_EQ(oninput(w.sest, h, upgradeq(w.pid, query), t, w.rng, w.log).act, Act::HOLD);
        Outcome o = oninput(w.sest, h, upgradeq(w.pid, query), t + milliseconds(ProbeMs), w.rng, w.log);
        EXPECT_EQ(o.act, Act::KEEP);
        EXPECT_EQ(o.dead, 1u);
        EXPECT_EQ(w.player().connst, &h);
        EXPECT_EQ(w.log.str().find(resumekey(w.sest.keysecret, w.pid)), std::string::npos)
            << "the key is never logged";
    }
}

// A session opened with its player's key yields the player only to that key: a stranger with the
// id alone is told "pid taken" at once, never held, and so never wins the player from a session
// silent on a lossy link. A session opened without one is asked whether it lives, as it always was.
TEST(resumekey, keyedsession) {
    const std::string right = "right", stale = "&key=0123456789abcdef0123456789abcdef";
    struct Case {
        const char *name;
        std::string opened, newcomer; // the session's query and the newcomer's
        bool held;
    };
    const Case cases[] = {
        {"keyed session, newcomer without a key", right, "", false},
        {"keyed session, newcomer with a wrong key", right, stale, false},
        {"keyed session, newcomer with an empty key", right, "&key=", false},
        {"keyed session, its holder back with the key", right, right, true},
        {"session opened with a wrong key, newcomer without", stale, "", true},
        {"unkeyed session, newcomer without a key", "", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.sest.keysecret = secret32();
        auto query = [&](const std::string &q) {
            return q == right ? "&key=" + resumekey(w.sest.keysecret, w.pid) : q;
        };
        ConnState &old = w.sest.connst[1];
        old.ckey = 1;
        old.address = v4(198, 51, 100, 1);
        ASSERT_EQ(oninput(w.sest, old, upgradeq(w.pid, query(c.opened)), T0, w.rng, w.log).chg, Chg::BOUND);
        ConnState &n = w.sest.connst[2];
        n.ckey = 2;
        n.address = v4(203, 0, 113, 9);
        Outcome o = oninput(w.sest, n, upgradeq(w.pid, query(c.newcomer)), T0 + seconds(1), w.rng, w.log);
        if (c.held) {
            EXPECT_EQ(o.act, Act::HOLD);
            EXPECT_EQ(o.probe, 1u);
        } else {
            EXPECT_EQ(o.act, Act::CLOSE);
            EXPECT_EQ(o.out, acceptreply(Key) + hex("88 0b 11 39") + "pid taken"); // 4409
            EXPECT_EQ(o.probe, 0u) << "the session is not even pinged";
        }
        EXPECT_EQ(w.player().connst, &old);
    }
}

// A key opens no door but its own id's: guesses that present keys, wrong ones, are judged no
// faster than bare guesses, and each refusal for empty buckets is told apart before any id is
// looked at (a right id and a wrong one get the same answer).
TEST(resumekey, guessbound) {
    for (bool opted : {false, true}) {
        SCOPED_TRACE(opted ? "with wrong keys" : "bare");
        World w;
        w.sest.keysecret = secret32();
        std::string query = opted ? "&key=0123456789abcdef0123456789abcdef" : "";
        int refused = 0;
        uint64_t next = 100;
        for (int i = 0; i < 6000; ++i) { // 10 a second for 10 minutes, from one address
            TimePoint t = T0 + milliseconds(100 * i);
            ConnState &a = w.sest.connst[next];
            a.ckey = next++;
            a.address = v4(203, 0, 113, 9);
            uint32_t guess = (uint32_t(i) << 16 | 258) == w.pid ? w.pid + 0x10000 : uint32_t(i) << 16 | 258;
            Outcome o = onrequest(w.sest, a, upgradeq(guess, query), w.rng, w.log, t);
            w.sest.connst.erase(a.ckey);
            std::string busy = acceptreply(Key) + hex("88 10 11 4d") + "too many tries";
            refused += o.act == Act::CLOSE && o.out == busy;
            if (opted && o.out == busy && i % 1000 == 500) {
                // The right id, at the same moment, gets the same answer as the wrong one.
                ConnState &r = w.sest.connst[next];
                r.ckey = next++;
                r.address = v4(203, 0, 113, 9);
                EXPECT_EQ(onrequest(w.sest, r, upgradeq(w.pid, query), w.rng, w.log, t).out, busy);
                w.sest.connst.erase(r.ckey);
            }
        }
        // 10 at once, then one per 6 s: 10 + 600 / 6.
        uint64_t judged = w.sest.stats.refused["unknown_pid"];
        EXPECT_LE(judged, 110);
        EXPECT_GE(judged, 100);
        EXPECT_EQ(refused, opted ? 6000 - int(judged) : 0);
    }
}
