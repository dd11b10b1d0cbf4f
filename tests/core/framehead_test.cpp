#include <gtest/gtest.h>

#include "frame.h"
#include "hex.h"

// readhead is what readframe and mazebot's scanner share: the head's bits and its length, read
// as far as the bytes at hand allow.

struct Head {
    const char *name;
    std::string in;
    int hd;
    bool fin;
    uint8_t rsv;
    uint8_t opcode;
    bool masked;
    size_t lenbytes;
    size_t offset;
    uint64_t datalen;
};

static const Head heads[] = {
    {"nothing", "", Hd::MORE, false, 0, 0, false, 0, 0, 0},
    {"one byte", hex("81"), Hd::MORE, false, 0, 0, false, 0, 0, 0},
    {"unmasked text", hex("81 02 68 69"), Hd::LENGTH, true, 0, Op::TEXT, false, 0, 2, 2},
    {"masked, the key not yet in", hex("81 85"), Hd::LENGTH, true, 0, Op::TEXT, true, 0, 6, 5},
    {"not final, all three RSV bits", hex("70 00"), Hd::LENGTH, false, 0x70, Op::CONT, false, 0, 2, 0},
    {"close", hex("88 7d"), Hd::LENGTH, true, 0, Op::CLOSE, false, 0, 2, 125},
    {"16-bit length, cut", hex("82 7e 01"), Hd::START, true, 0, Op::BINARY, false, 2, 4, 0},
    {"16-bit length", hex("82 7e 01 00"), Hd::LENGTH, true, 0, Op::BINARY, false, 2, 4, 256},
    {"16-bit length, masked", hex("82 fe ff ff"), Hd::LENGTH, true, 0, Op::BINARY, true, 2, 8, 65535},
    {"64-bit length, cut", hex("81 7f 00 00 00 00 00 00 00"), Hd::START, true, 0, Op::TEXT, false, 8, 10, 0},
    {"64-bit length", hex("81 7f 00 00 00 00 00 01 00 00"), Hd::LENGTH, true, 0, Op::TEXT, false, 8, 10,
     65536},
    {"64-bit length, masked, near 2^64", hex("89 ff ff ff ff ff ff ff ff f0"), Hd::LENGTH, true, 0, Op::PING,
     true, 8, 14, 0xfffffffffffffff0},
};

TEST(readhead, table) {
    for (const Head &c : heads) {
        SCOPED_TRACE(c.name);
        Exact in(c.in);
        Wshead h = readhead(in.view());
        EXPECT_EQ(h.hd, c.hd);
        if (h.hd == Hd::MORE)
            continue;
        EXPECT_EQ(h.fin, c.fin);
        EXPECT_EQ(h.rsv, c.rsv);
        EXPECT_EQ(h.opcode, c.opcode);
        EXPECT_EQ(h.masked, c.masked);
        EXPECT_EQ(h.lenbytes, c.lenbytes);
        EXPECT_EQ(h.offset, c.offset);
        if (h.hd == Hd::LENGTH) {
            EXPECT_EQ(h.datalen, c.datalen);
        }
    }
}

// The payload never counts: a head reads the same with or without what follows it.
TEST(readhead, onlytheheadcounts) {
    for (const Head &c : heads) {
        SCOPED_TRACE(c.name);
        if (c.hd != Hd::LENGTH)
            continue;
        Wshead a = readhead(c.in), b = readhead(c.in + std::string(300, '\xff'));
        EXPECT_EQ(b.hd, Hd::LENGTH);
        EXPECT_EQ(a.datalen, b.datalen);
        EXPECT_EQ(a.offset, b.offset);
        EXPECT_EQ(a.opcode, b.opcode);
    }
}
