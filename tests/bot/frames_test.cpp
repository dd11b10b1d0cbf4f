/*
 * Checks both directions of the bot's WebSocket framing: scanframe, which finds the next frame in
 * received bytes, and maskedframe, which writes a frame to send. Tables of wire bytes drive most
 * of the tests. The scanner's cases are also tried cut at each length, because a read from a
 * socket can end anywhere, and the answer must be MORE until the bytes at hand decide. The
 * allocation test relies on the counter kept by the replaced operator new, and the last test hands
 * the output of maskedframe to readframe.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "botcore.h"
#include "frame.h"
#include "hex.h"

// Every allocation of this test program is counted, so that a test can show a scan allocates
// nothing: the bot scans every frame of 15,000 and more connections.
static std::atomic<long> allocations{0};

void *operator new(size_t n) {
    allocations++;
    // malloc(0) may return null, which would pass for being out of memory, so a request for 0
    // bytes asks for 1.
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
// The compiler may call this sized form instead of the one above, so it is replaced too: what
// malloc gave must go back through free.
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace {

const uint8_t *bytes(const Exact &e) {
    return reinterpret_cast<const uint8_t *>(e.p);
}

// The copy ends with this call, so only the verdict and the lengths are of use afterwards. A test
// that reads payload bytes keeps an Exact of its own, as backtoback does.
Scan scan(std::string_view in, size_t maxlen = BotBuf) {
    Exact e(in); // exact size: the sanitizer build sees any read past the end
    return scanframe(bytes(e), e.n, maxlen);
}

struct Whole {
    const char *name;
    std::string in;
    uint8_t opcode;
    // 2 when the second byte holds the length itself, 4 when it is 7e and two length bytes follow,
    // high byte first: 01 fc is 508.
    size_t hlen;
    size_t plen;
};

const Whole wholes[] = {
    {"text hi", hex("81 02 68 69"), Op::TEXT, 2, 2},
    {"roomdata-sized text", hex("81 45") + std::string(69, 'r'), Op::TEXT, 2, 69},
    {"the server's ping", hex("89 00"), Op::PING, 2, 0},
    {"ping with data", hex("89 02 6f 6b"), Op::PING, 2, 2},
    {"pong of 125 bytes, the control bound", hex("8a 7d") + std::string(125, 'p'), Op::PONG, 2, 125},
    {"close 1000", hex("88 02 03 e8"), Op::CLOSE, 2, 2},
    {"binary: its opcode is the caller's to judge", hex("82 01 00"), Op::BINARY, 2, 1},
    {"final continuation", hex("80 00"), Op::CONT, 2, 0},
    {"16-bit length", hex("81 7e 00 7e") + std::string(126, 'x'), Op::TEXT, 4, 126},
    {"16-bit length, non-minimal", hex("81 7e 00 02 68 69"), Op::TEXT, 4, 2},
    {"exactly the buffer", hex("81 7e 01 fc") + std::string(508, 'x'), Op::TEXT, 4, 508},
};

TEST(scanframe, whole) {
    for (const Whole &w : wholes) {
        SCOPED_TRACE(w.name);
        Scan s = scan(w.in);
        EXPECT_EQ(s.fs, Fs::FRAME);
        EXPECT_EQ(s.opcode, w.opcode);
        EXPECT_EQ(s.hlen, w.hlen);
        EXPECT_EQ(s.plen, w.plen);
        // The caller steps over a frame by this sum, so it must cover the input to the last byte.
        EXPECT_EQ(s.hlen + s.plen, w.in.size());
        for (size_t k = 0; k < w.in.size(); ++k) // a frame cut anywhere must wait, not guess
            EXPECT_EQ(scan(w.in.substr(0, k)).fs, Fs::MORE) << "cut at " << k;
    }
}

TEST(scanframe, backtoback) {
    for (const Whole &w : wholes) {
        SCOPED_TRACE(w.name);
        std::string two = w.in + hex("89 02 6f 6b");
        if (two.size() > BotBuf)
            two.resize(BotBuf); // the second frame cut by the buffer's end
        Exact e(two);
        Scan first = scanframe(bytes(e), e.n, BotBuf);
        ASSERT_EQ(first.fs, Fs::FRAME);
        EXPECT_EQ(first.hlen + first.plen, w.in.size());
        size_t at = first.hlen + first.plen;
        Scan second = scanframe(bytes(e) + at, e.n - at, BotBuf);
        // True only for the case that fills the buffer: its 512 bytes and the ping's 4 are cut
        // back to 512, so the second scan gets no bytes at all and must wait.
        if (two.size() - at < 4) {
            EXPECT_EQ(second.fs, Fs::MORE);
            continue;
        }
        EXPECT_EQ(second.fs, Fs::FRAME);
        EXPECT_EQ(second.opcode, Op::PING);
        EXPECT_EQ(std::string(e.p + at + second.hlen, second.plen), "ok");
    }
}

struct Bad {
    const char *name;
    std::string in;
    // 2 where the first two bytes decide, 4 where the 16-bit length has to be read first: 01 fd is
    // 509, and with the header 513 bytes, one too many. From this point on each longer cut must
    // stay BAD, so a bad frame is refused without waiting for its payload.
    size_t badat; // the fewest bytes that show the fault; fewer wait
    size_t maxlen = BotBuf;
};

// A 64-bit length is refused on its 7f alone, even where the number that follows is only 2. A
// control frame marked 7e is refused only once both of its length bytes are in.
const Bad bads[] = {
    {"masked", hex("81 82 01 02 03 04 69 6b"), 2},
    {"masked and empty", hex("8a 80 00 00 00 00"), 2},
    {"RSV1", hex("c1 02 68 69"), 2},
    {"RSV2", hex("a1 02 68 69"), 2},
    {"RSV3", hex("91 02 68 69"), 2},
    {"not final", hex("01 02 68 69"), 2},
    {"not final continuation", hex("00 00"), 2},
    {"64-bit length, however short", hex("81 7f 00 00 00 00 00 00 00 02 68 69"), 2},
    {"64-bit length of 64 KiB", hex("82 7f 00 00 00 00 00 01 00 00"), 2},
    {"one byte over the buffer", hex("81 7e 01 fd") + std::string(509, 'x'), 4},
    {"16-bit length over the buffer", hex("81 7e ff ff"), 4},
    {"control frame over 125 bytes", hex("89 7e 00 7e") + std::string(126, 'p'), 4},
    {"close frame over 125 bytes", hex("88 7e 00 80") + std::string(128, 'c'), 4},
    {"over a small bound", hex("81 45") + std::string(69, 'r'), 2, 70},
};

TEST(scanframe, bad) {
    for (const Bad &b : bads) {
        SCOPED_TRACE(b.name);
        for (size_t k = 0; k <= b.in.size(); ++k)
            EXPECT_EQ(scan(b.in.substr(0, k), b.maxlen).fs, k < b.badat ? Fs::MORE : Fs::BAD)
                << "cut at " << k;
    }
}

TEST(scanframe, boundisinclusive) {
    std::string at = hex("81 45") + std::string(69, 'r');
    // The bound counts the header as well as the payload: 0x45 is 69, and 2 + 69 = 71.
    EXPECT_EQ(scan(at, 71).fs, Fs::FRAME);
    EXPECT_EQ(scan(at, 70).fs, Fs::BAD);
}

TEST(scanframe, allocatesnothing) {
    std::string run;
    // Six rounds of 71 + 2 bytes: 12 frames in 438 bytes.
    for (int i = 0; i < 6; ++i)
        run += hex("81 45") + std::string(69, 'r') + hex("89 00");
    const uint8_t *p = reinterpret_cast<const uint8_t *>(run.data());
    // Read after the run is built, or the string's own allocations would be counted against the
    // scanner.
    long before = allocations.load();
    size_t at = 0, frames = 0;
    for (;;) {
        Scan s = scanframe(p + at, run.size() - at, BotBuf);
        // Once the run is used up the scan of nothing says MORE. A BAD would end the loop as well,
        // and the counts below would then not match.
        if (s.fs != Fs::FRAME)
            break;
        at += s.hlen + s.plen;
        ++frames;
    }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_EQ(frames, 12u);
    EXPECT_EQ(at, run.size());
}

struct Masked {
    const char *name;
    uint8_t opcode;
    std::string payload;
    // As a number; payload byte i is XORed with byte i % 4 of the key as sent. For "u" the first
    // key byte is 01, and 0x75 ^ 0x01 = 0x74.
    uint32_t mask;
    std::string wire;
};

const Masked maskeds[] = {
    {"a command letter", Op::TEXT, "u", 0x04030201, hex("81 81 01 02 03 04 74")},
    // The key goes out low byte first.
    {"RFC 6455 5.7 Hello", Op::TEXT, "Hello", 0x3d21fa37, hex("81 85 37 fa 21 3d 7f 9f 4d 51 58")},
    {"a pong's echo", Op::PONG, "ok", 0, hex("8a 82 00 00 00 00 6f 6b")},
    {"a normal close", Op::CLOSE, hex("03 e8"), 0xffffffff, hex("88 82 ff ff ff ff fc 17")},
    {"empty", Op::PING, "", 0x12345678, hex("89 80 78 56 34 12")},
};

TEST(maskedframe, bytes) {
    for (const Masked &m : maskeds) {
        SCOPED_TRACE(m.name);
        // Two header bytes, four of key, the longest payload of 125, and one more so that even
        // then a byte is left to show a write past the end.
        uint8_t out[6 + 125 + 1];
        std::fill(std::begin(out), std::end(out), 0xEE);
        size_t n = maskedframe(m.opcode, reinterpret_cast<const uint8_t *>(m.payload.data()),
                               m.payload.size(), m.mask, out);
        EXPECT_EQ(n, m.payload.size() + 6);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), n), m.wire);
        EXPECT_EQ(out[n], 0xEE) << "wrote past the frame";
    }
}

// What the bot writes, the server's reader takes back to the same opcode and payload.
TEST(maskedframe, theserverreadsit) {
    for (size_t len = 0; len <= 125; ++len) {
        SCOPED_TRACE(len);
        std::string payload;
        // 37 is odd, so no two of the up to 126 values repeat within a byte, and a payload byte
        // dropped, doubled or moved shows in the comparison.
        for (size_t i = 0; i < len; ++i)
            payload += static_cast<char>(i * 37 + 11);
        uint8_t out[6 + 125];
        // The odd factor gives each length a different key, none of them zero, so an unmasked
        // payload cannot pass for a masked one.
        size_t n = maskedframe(Op::TEXT, reinterpret_cast<const uint8_t *>(payload.data()), len,
                               static_cast<uint32_t>(0x9e3779b9u * (len + 1)), out);
        Wsread r = readframe(std::string_view(reinterpret_cast<const char *>(out), n), 4096);
        EXPECT_EQ(r.rd, Rd::FRAME);
        EXPECT_EQ(r.used, n);
        EXPECT_EQ(r.opcode, Op::TEXT);
        EXPECT_EQ(r.payload, payload);
    }
}

} // namespace
