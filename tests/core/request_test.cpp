/*
 * Checks how the first bytes of a connection are sorted into a verdict, and which worker they
 * belong to. One table of request texts with their expected verdicts drives three tests: judgereq
 * on the whole text, judgereq on growing prefixes of it, and ownerof on the same text. A new row
 * is therefore run through each of them, so its number and pid flag must be right for routing as
 * well as for parsing. Two further tests look at the bytes left over after an upgrade and at the
 * number reader.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "request.h"

static const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";

// The caller's headers must each end in CRLF, because the version line and the closing blank line
// are appended directly. The pid 65543 is 0x10007, wider than 16 bits, so a parser that kept only
// the low half would return 7 and fail.
static std::string upgradereq(const std::string &headers) {
    return "GET /?pid=65543 HTTP/1.1\r\nHost: server.example.com\r\n" + headers +
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

struct Case {
    const char *name;
    std::string in;
    int req;
    uint32_t num = 0; // requested (JOIN) or pid (UPGRADE)
    // Stays empty for an upgrade whose key is missing or too short: the verdict is still UPGRADE,
    // and only the empty key tells the caller.
    std::string key = "";
    bool haspid = true;
};

// The size rows pin the limit at 8192 bytes: that many without an end still wait, and 8193 are
// refused. A complete join line does not escape it: 8190 letters plus its 16 bytes make 8206,
// which is TOOLONG.
static const Case cases[] = {
    {"join 258", "GET / HTTP/1.1\r\ncanijoinpls: 258\r\n\r\n", Req::JOIN, 258},
    {"join 70000", "GET / HTTP/1.1\r\ncanijoinpls: 70000\r\n\r\n", Req::JOIN, 70000},
    {"join with letters", "GET / HTTP/1.1\r\ncanijoinpls: abc\r\n\r\n", Req::JOIN, 0},
    {"join with a negative number", "GET / HTTP/1.1\r\ncanijoinpls: -1\r\n\r\n", Req::JOIN, 0xFFFFFFFF},
    {"join served before the blank line", "canijoinpls: 7\r\n", Req::JOIN, 7},
    {"join digit at the very end waits", "GET / HTTP/1.1\r\ncanijoinpls: 7", Req::WAIT},
    {"join prefix in another case", "GET /j HTTP/1.1\r\nCanIJoinPls: 7\r\n\r\n", Req::WRONG},
    {"unknown path", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", Req::WRONG},
    {"the page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Req::PAGE},
    {"the page by name", "GET /index.html HTTP/1.0\r\n\r\n", Req::PAGE},
    {"the page is GET only", "POST / HTTP/1.1\r\n\r\n", Req::WRONG},
    {"the page over another protocol", "GET / HTTP/2\r\n\r\n", Req::WRONG},
    {"a join to the page path is a join", "GET / HTTP/1.1\r\ncanijoinpls: 9\r\n\r\n", Req::JOIN, 9},
    {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Req::METRICS},
    {"metrics with a query", "GET /metrics?x HTTP/1.1\r\n\r\n", Req::WRONG},
    {"the status page", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", Req::STATUS},
    {"the status page with a slash", "GET /status/ HTTP/1.1\r\n\r\n", Req::WRONG},
    {"upgrade", upgradereq("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Key + "\r\n"),
     Req::UPGRADE, 65543, Key},
    {"connection token list",
     upgradereq("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " + Key +
                "\r\n"),
     Req::UPGRADE, 65543, Key},
    {"lower-case names, value in another case",
     upgradereq("upgrade: WebSocket\r\nconnection: upgrade\r\nsec-websocket-key:" + Key + "  \r\n"),
     Req::UPGRADE, 65543, Key},
    {"upgrade without Connection is a join attempt",
     upgradereq("Upgrade: websocket\r\nSec-WebSocket-Key: " + Key + "\r\n"), Req::WRONG},
    {"connection token that only contains upgrade",
     upgradereq("Upgrade: websocket\r\nConnection: upgraded\r\nSec-WebSocket-Key: " + Key + "\r\n"),
     Req::WRONG},
    {"upgrade without pid",
     "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Key + "\r\n\r\n",
     Req::UPGRADE, 0, Key, false},
    {"upgrade with a short key",
     upgradereq("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n"), Req::UPGRADE,
     65543, ""},
    {"upgrade without a key", upgradereq("Upgrade: websocket\r\nConnection: Upgrade\r\n"), Req::UPGRADE,
     65543, ""},
    {"upgrade not yet complete", "GET /?pid=1 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n",
     Req::WAIT},
    {"a 0 byte ends the text", std::string("GET /x HTTP/1.1\r\n\0canijoinpls: 7\r\n\r\n", 37), Req::WRONG},
    {"a join line wins over an upgrade",
     "GET / HTTP/1.1\r\ncanijoinpls: 12\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", Req::JOIN, 12},
    {"a join past 8 KiB is too long, even in one read", std::string(8190, 'a') + "canijoinpls: 5\r\n",
     Req::TOOLONG},
    {"8 KiB without an end waits", std::string(8192, 'a'), Req::WAIT},
    {"one byte more is refused", std::string(8193, 'a'), Req::TOOLONG},
    {"a header block ending past 8 KiB is refused",
     "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", Req::TOOLONG},
};

// The number, pid flag and key are compared only for the verdicts that carry them, so their
// defaults in other rows say nothing about what judgereq leaves there.
static void expectsame(const Judged &j, const Case &c) {
    EXPECT_EQ(j.req, c.req);
    if (j.req == Req::JOIN) {
        EXPECT_EQ(j.requested, c.num);
    }
    if (j.req == Req::UPGRADE) {
        EXPECT_EQ(j.haspid, c.haspid);
        EXPECT_EQ(j.pid, c.num);
        EXPECT_EQ(j.key, c.key);
    }
}

TEST(judgereq, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exact in(c.in);
        Judged j = judgereq(in.view());
        expectsame(j, c);
        if (j.req != Req::WAIT) {
            EXPECT_LE(j.used, c.in.size());
        }
    }
}

// Bytes arrive in any cuts; the first verdict reached must be the one the whole request gets.
TEST(judgereq, cutateverybyte) {
    for (const Case &c : cases) {
        // WAIT rows have no verdict to reach, and the size bound leaves out just the rows built
        // around 8 KiB.
        if (c.req == Req::WAIT || c.in.size() > 200)
            continue;
        SCOPED_TRACE(c.name);
        for (size_t k = 1; k <= c.in.size(); ++k) {
            Exact in(c.in.substr(0, k));
            Judged j = judgereq(in.view());
            // Waiting is right while more bytes could change the answer: "canijoinpls: 25" cut
            // from 258 must not be served as 25.
            if (j.req == Req::WAIT)
                continue;
            SCOPED_TRACE(testing::Message() << "decided at " << k);
            expectsame(j, c);
            break;
        }
    }
}

TEST(judgereq, upgradeleavesthefollowingframes) {
    std::string req =
        upgradereq("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Key + "\r\n");
    std::string frames = hex("81 81 00 00 00 00 72");
    std::string in = req + frames;
    Judged j = judgereq(in);
    EXPECT_EQ(j.req, Req::UPGRADE);
    // Counting even one byte more would swallow the start of the 7-byte frame that arrived in the
    // same read.
    EXPECT_EQ(j.used, req.size());
    EXPECT_EQ(j.text, req);
}

TEST(readnum, likeatoi) {
    struct N {
        const char *in;
        uint32_t v;
        // True once a character that ends the number has been seen, so "12" is incomplete but
        // "abc" is a complete 0. Negative values wrap to 32 bits: -12 becomes 0xFFFFFFF4.
        bool complete;
    };
    const N cases[] = {
        {"258\r\n", 258, true},
        {"  -12x", 0xFFFFFFF4, true},
        {"+5 ", 5, true},
        {"12", 12, false},
        {"", 0, false},
        {"abc", 0, true},
        {"-", 0, false},
        {"99999999999999999999999;", 0xFFFFFFFF, true}, // saturates at int64's top, then keeps the low half
        {"-99999999999999999999999;", 0, true},
    };
    for (const N &c : cases) {
        SCOPED_TRACE(c.in);
        // Has no initial value, so readnum must set it for every input, the empty one included.
        bool complete;
        EXPECT_EQ(readnum(c.in, &complete), c.v);
        EXPECT_EQ(complete, c.complete);
    }
}

// A worker passes on what another owns by the number's low half, the part an id keeps from its
// join; anything naming no player stays where it arrived.
TEST(ownerof, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An upgrade without a pid names nobody, and neither does a join still waiting for its
        // last digit, so both expect -1.
        bool names = c.req == Req::JOIN || (c.req == Req::UPGRADE && c.haspid);
        for (uint32_t workers : {1u, 3u, 256u})
            EXPECT_EQ(ownerof(c.in, workers), names ? static_cast<int>((c.num & 0xFFFF) % workers) : -1);
    }
    // 70000 keeps 4464 as its low half, and 4464 % 7 is 5; without the reduction to 16 bits the
    // result would be 0.
    EXPECT_EQ(ownerof("GET / HTTP/1.1\r\ncanijoinpls: 70000\r\n\r\n", 7), 70000 % 65536 % 7);
    // With zero workers the answer is -1, not a division by zero.
    EXPECT_EQ(ownerof("GET / HTTP/1.1\r\ncanijoinpls: 5\r\n\r\n", 0), -1);
}
