#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "frame.h"
#include "hex.h"

TEST(wsframe, lengths) {
    struct Case {
        size_t n;
        std::string head;
    };
    const Case cases[] = {
        {0, hex("81 00")},         {69, hex("81 45")},          {125, hex("81 7d")},
        {126, hex("81 7e 00 7e")}, {65535, hex("81 7e ff ff")}, {65536, hex("81 7f 00 00 00 00 00 01 00 00")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        std::string payload(c.n, 'p');
        EXPECT_EQ(wsframe(Op::TEXT, payload), c.head + payload);
    }
    EXPECT_EQ(wsframe(Op::PING, ""), hex("89 00"));
    EXPECT_EQ(wsframe(Op::PONG, ""), hex("8a 00"));
    EXPECT_EQ(wsframe(Op::CLOSE, hex("03 f1")), hex("88 02 03 f1"));
}

TEST(wstextframe, logsitssizes) {
    // A roomdata-sized frame, and one too long to share a write with its line.
    for (auto [size, head, line] : {std::tuple{69, "81 45", "Nbytes = 69 output.size() = 71\n"},
                                    std::tuple{300, "81 7e 01 2c", "Nbytes = 300 output.size() = 304\n"}}) {
        std::string payload(size, 'a');
        std::ostringstream log;
        std::string out = wstextframe(payload, log);
        EXPECT_EQ(out, hex(head) + payload);
        EXPECT_EQ(log.str(), line + out + "\n");
    }
}

struct Case {
    const char *name;
    std::string in;
    int rd;
    uint8_t opcode;
    std::string payload;
};
static const Case cases[] = {
    {"unmasked hi", hex("81 02 68 69"), Rd::FRAME, Op::TEXT, "hi"},
    {"masked r", hex("81 81 01 02 03 04 73"), Rd::FRAME, Op::TEXT, "r"},
    {"masked hello", hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), Rd::FRAME, Op::TEXT, "Hello"},
    {"empty binary", hex("82 00"), Rd::FRAME, Op::BINARY, ""},
    {"masked empty pong", hex("8a 80 11 22 33 44"), Rd::FRAME, Op::PONG, ""},
    {"masked close 1001", hex("88 82 00 00 00 00 03 e9"), Rd::FRAME, Op::CLOSE, hex("03 e9")},
    {"16-bit length", hex("82 7e 00 03") + "abc", Rd::FRAME, Op::BINARY, "abc"},
    {"64-bit length, masked", hex("81 ff 00 00 00 00 00 00 00 01 00 00 00 00") + "u", Rd::FRAME, Op::TEXT,
     "u"},
    {"16-bit length cut", hex("81 7e 00"), Rd::MORE, 0, ""},
    {"over the bound", hex("81 fe 10 01 01 02 03 04"), Rd::TOOBIG, 0, ""},
    {"64-bit near 2^64 with a few bytes", hex("81 ff ff ff ff ff ff ff ff f0 01 02"), Rd::TOOBIG, 0, ""},
};

TEST(readframe, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exact in(c.in);
        Wsread r = readframe(in.view(), 4096);
        EXPECT_EQ(r.rd, c.rd);
        if (r.rd != Rd::FRAME)
            continue;
        EXPECT_EQ(r.used, c.in.size());
        EXPECT_EQ(r.opcode, c.opcode);
        EXPECT_EQ(r.payload, c.payload);
        for (size_t k = 0; k < c.in.size(); ++k) { // a frame cut anywhere must wait, not guess
            Exact cut(c.in.substr(0, k));
            EXPECT_EQ(readframe(cut.view(), 4096).rd, Rd::MORE) << "cut at " << k;
        }
        Exact two(c.in + hex("81 81 00 00 00 00 64"));
        Wsread first = readframe(two.view(), 4096);
        EXPECT_EQ(first.used, c.in.size());
        EXPECT_EQ(first.payload, c.payload);
        Wsread second = readframe(two.view().substr(first.used), 4096);
        EXPECT_EQ(second.rd, Rd::FRAME);
        EXPECT_EQ(second.payload, "d");
    }
}

TEST(readframe, boundisinclusive) {
    std::string at = hex("82 7e 10 00") + std::string(4096, 'x');
    EXPECT_EQ(readframe(at, 4096).rd, Rd::FRAME);
    Wsread over = readframe(hex("82 7e 10 01"), 4096);
    EXPECT_EQ(over.rd, Rd::TOOBIG);
    EXPECT_EQ(over.datalen, 4097u);
    EXPECT_EQ(over.offset, 4u);
}
