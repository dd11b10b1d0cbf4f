#include "base64.h"

#include <gtest/gtest.h>

#include "hex.h"

#include <string>

namespace {

struct Case {
    const char *name;
    std::string in;
    const char *out;
};

const Case cases[] = {
    // RFC 4648 section 10
    {"empty", "", ""},
    {"f", "f", "Zg=="},
    {"fo", "fo", "Zm8="},
    {"foo", "foo", "Zm9v"},
    {"foob", "foob", "Zm9vYg=="},
    {"fooba", "fooba", "Zm9vYmE="},
    {"foobar", "foobar", "Zm9vYmFy"},
    // high bits set: a sign-extended char would index outside the alphabet
    {"ff", hex("ff"), "/w=="},
    {"ff ff", hex("ff ff"), "//8="},
    {"ff ff ff", hex("ff ff ff"), "////"},
    {"fb ef be", hex("fb ef be"), "++++"},
    // zero bytes are data, not terminators
    {"00", hex("00"), "AA=="},
    {"00 00 00", hex("00 00 00"), "AAAA"},
    {"every alphabet character",
     hex("00 10 83 10 51 87 20 92 8b 30 d3 8f 41 14 93 51 55 97 61 96 9b 71 d7 9f 82 18 a3 92"
         " 59 a7 a2 9a ab b2 db af c3 1c b3 d3 5d b7 e3 9e bb f3 df bf"),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    // a SHA-1 digest, the handshake's only use: 20 bytes give 28 characters and one "="
    {"20-byte digest", hex("b37a4f2c c0624f16 90f64606 cf385945 b2bec4ea"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
};

TEST(base64_encode, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64_encode(c.in), c.out);
    }
}

} // namespace
