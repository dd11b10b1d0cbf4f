#include "sha1.h"

#include <gtest/gtest.h>

#include "hex.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

std::string allbytes() {
    std::string s;
    for (int i = 0; i < 256; i++)
        s += char(i);
    return s;
}

const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string m896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";

struct Case {
    const char *name;
    std::string in;
    const char *digest;
};

// The FIPS 180-4 examples, then prefixes of m896 around the padding boundaries (expected digests from
// sha1sum): 55 bytes leave room for the marker and the length, 56 push the length into a second block.
const std::vector<Case> cases = {
    {"empty", "", "da39a3ee 5e6b4b0d 3255bfef 95601890 afd80709"},
    {"abc", "abc", "a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d"},
    {"448 bits", m448, "84983e44 1c3bd26e baae4aa1 f95129e5 e54670f1"},
    {"896 bits", m896, "a49b2446 a02c645b f419f995 b6709125 3a04a259"},
    {"million a", std::string(1000000, 'a'), "34aa973c d4c4daa4 f61eeb2b dbad2731 6534016f"},
    {"55 bytes", m896.substr(0, 55), "d1f25eb7 68b9ad59 48d40e7b 0f4bdec0 72c71921"},
    {"56 bytes", m896.substr(0, 56), "c01fbfbc 822046b0 3c598e28 d43d56a4 906e22ad"},
    {"63 bytes", m896.substr(0, 63), "4033d44a a30ac265 e16fb2c8 807ea510 b33e19ec"},
    {"64 bytes", m896.substr(0, 64), "b85d6468 bd3a7379 4bceaf81 2239cc1f e460ab95"},
    {"65 bytes", m896.substr(0, 65), "0e4bd71c 2a1153f0 88e517aa ecd04e98 4be48464"},
    // bytes with the high bit set catch a signed char leaking into the message words
    {"all byte values", allbytes(), "4916d6bd b7f78e68 03698cab 32d1586e a457dfc8"},
};

TEST(sha1, vectors) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SHA1 s;
        s.update(c.in);
        EXPECT_EQ(s.final_bin(), hex(c.digest));
    }
}

// final_bin leaves the object fresh, so one object hashes the whole table in turn.
TEST(sha1, reuse) {
    SHA1 s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s.update(c.in);
        EXPECT_EQ(s.final_bin(), hex(c.digest));
    }
    EXPECT_EQ(s.final_bin(), hex(cases[0].digest));
}

// Pieces fed through the stream overload must add up to the whole, wherever the cuts fall relative
// to the 64-byte blocks.
TEST(sha1, streampieces) {
    for (const Case &c : cases) {
        if (c.in.size() > 1000)
            continue; // every cut of a million bytes costs a trillion byte steps
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k <= c.in.size(); k++) {
            SHA1 s;
            std::istringstream head(c.in.substr(0, k)), tail(c.in.substr(k));
            s.update(head);
            s.update(tail);
            EXPECT_EQ(s.final_bin(), hex(c.digest)) << "cut at " << k;
        }
        SHA1 s;
        for (char ch : c.in) {
            std::istringstream one(std::string(1, ch));
            s.update(one);
        }
        EXPECT_EQ(s.final_bin(), hex(c.digest)) << "byte by byte";
    }
}

} // namespace
