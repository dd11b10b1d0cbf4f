#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
    {"ping of 125 bytes", hex("89 7d") + std::string(125, 'p'), Rd::FRAME, Op::PING, std::string(125, 'p')},
    {"masked close of 125 bytes", hex("88 fd 00 00 00 00 03 e8") + std::string(123, 'c'), Rd::FRAME,
     Op::CLOSE, hex("03 e8") + std::string(123, 'c')},
    // Fragmented data stays accepted: only control frames must be whole.
    {"non-final text", hex("01 01 72"), Rd::FRAME, Op::TEXT, "r"},
    {"non-final continuation", hex("00 81 00 00 00 00 75"), Rd::FRAME, Op::CONT, "u"},
    {"final continuation", hex("80 01 6c"), Rd::FRAME, Op::CONT, "l"},
    {"ping of 126 bytes", hex("89 7e 00 7e") + std::string(126, 'p'), Rd::BADCONTROL, 0, ""},
    {"non-final pong", hex("0a 80 00 00 00 00"), Rd::BADCONTROL, 0, ""},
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

// A broken control frame is refused from its header alone: its payload is never waited for, and
// neither the frame bound nor the frame's size changes the verdict.
// A broken control frame is refused as soon as its length is known: neither its mask key nor its
// payload is waited for, and neither the frame bound nor the frame's size changes the verdict.
TEST(readframe, badcontrol) {
    struct Case {
        const char *name;
        std::string head; // the whole header, mask key included
        size_t known;     // the bytes that hold the length
        uint64_t datalen;
    };
    // clang-format off
    const Case cases[] = {
        {"ping declaring 126, 16-bit form",  hex("89 fe 00 7e 01 02 03 04"),                   4,  126},
        {"pong declaring 126, unmasked",     hex("8a 7e 00 7e"),                               4,  126},
        {"close declaring 4096",             hex("88 fe 10 00 01 02 03 04"),                   4,  4096},
        {"ping declaring 2^64 - 1",          hex("89 ff ff ff ff ff ff ff ff ff 01 02 03 04"), 10, UINT64_MAX},
        {"non-final ping",                   hex("09 80 01 02 03 04"),                         2,  0},
        {"non-final pong",                   hex("0a 00"),                                     2,  0},
        {"non-final close with a status",    hex("08 82 00 00 00 00"),                         2,  2},
        {"non-final ping, 64-bit form",      hex("09 ff 00 00 00 00 00 00 00 01 01 02 03 04"), 10, 1},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t opcode = static_cast<uint8_t>(c.head[0]) & 0x0F;
        for (size_t k = 0; k < c.known; ++k) {
            Exact cut(c.head.substr(0, k));
            EXPECT_EQ(readframe(cut.view(), 4096).rd, Rd::MORE) << "cut at " << k;
        }
        std::string whole = c.head + std::string(std::min<uint64_t>(c.datalen, 200), 'x');
        for (size_t k = c.known; k <= whole.size(); ++k) {
            SCOPED_TRACE(k);
            for (size_t bound : {size_t{0}, size_t{125}, size_t{4096}, SIZE_MAX}) {
                SCOPED_TRACE(bound);
                Exact in(whole.substr(0, k));
                Wsread r = readframe(in.view(), bound);
                EXPECT_EQ(r.rd, Rd::BADCONTROL);
                EXPECT_EQ(r.opcode, opcode);
                EXPECT_EQ(r.datalen, c.datalen);
                EXPECT_EQ(r.offset, c.head.size());
                EXPECT_EQ(r.used, 0u);
            }
        }
    }
}

TEST(wsclosestatus, ranges) {
    struct Case {
        uint16_t status;
        bool ok;
    };
    // clang-format off
    const Case cases[] = {
        {0, false},    {999, false},  {1000, true},  {1001, true},  {1002, true},  {1003, true},
        {1004, false}, {1005, false}, {1006, false}, {1007, true},  {1011, true},  {1014, true},
        {1015, false}, {1016, false}, {2999, false}, {3000, true},  {4000, true},  {4999, true},
        {5000, false}, {65535, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(wsclosestatus(c.status), c.ok);
    }
}
