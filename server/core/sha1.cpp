#include "sha1.h"

#include <sstream>

namespace {

constexpr size_t BLOCK_INTS = SHA1::BLOCK_INTS;

void reset(uint32_t digest[5], std::string &buffer, uint64_t &transforms) {
    digest[0] = 0x67452301;
    digest[1] = 0xefcdab89;
    digest[2] = 0x98badcfe;
    digest[3] = 0x10325476;
    digest[4] = 0xc3d2e1f0;
    buffer.clear();
    transforms = 0;
}

// Callers pass only 1, 5 and 30, so the right shift never reaches the undefined count of 32.
uint32_t rol(uint32_t value, unsigned bits) {
    return (value << bits) | (value >> (32 - bits));
}

// The 80-word schedule kept in 16 words: word i overwrites the word it was derived from 16 rounds ago.
uint32_t blk(const uint32_t block[BLOCK_INTS], size_t i) {
    return rol(block[(i + 13) & 15] ^ block[(i + 8) & 15] ^ block[(i + 2) & 15] ^ block[i], 1);
}

void R0(const uint32_t block[BLOCK_INTS], uint32_t v, uint32_t &w, uint32_t x, uint32_t y, uint32_t &z,
        size_t i) {
    z += ((w & (x ^ y)) ^ y) + block[i] + 0x5a827999 + rol(v, 5);
    w = rol(w, 30);
}

void R1(uint32_t block[BLOCK_INTS], uint32_t v, uint32_t &w, uint32_t x, uint32_t y, uint32_t &z, size_t i) {
    block[i] = blk(block, i);
    z += ((w & (x ^ y)) ^ y) + block[i] + 0x5a827999 + rol(v, 5);
    w = rol(w, 30);
}

void R2(uint32_t block[BLOCK_INTS], uint32_t v, uint32_t &w, uint32_t x, uint32_t y, uint32_t &z, size_t i) {
    block[i] = blk(block, i);
    z += (w ^ x ^ y) + block[i] + 0x6ed9eba1 + rol(v, 5);
    w = rol(w, 30);
}

void R3(uint32_t block[BLOCK_INTS], uint32_t v, uint32_t &w, uint32_t x, uint32_t y, uint32_t &z, size_t i) {
    block[i] = blk(block, i);
    z += (((w | x) & y) | (w & x)) + block[i] + 0x8f1bbcdc + rol(v, 5);
    w = rol(w, 30);
}

void R4(uint32_t block[BLOCK_INTS], uint32_t v, uint32_t &w, uint32_t x, uint32_t y, uint32_t &z, size_t i) {
    block[i] = blk(block, i);
    z += (w ^ x ^ y) + block[i] + 0xca62c1d6 + rol(v, 5);
    w = rol(w, 30);
}

// Unrolled so that the five working values rotate by renaming instead of by four moves per round.
void transform(uint32_t digest[5], uint32_t block[BLOCK_INTS], uint64_t &transforms) {
    uint32_t a = digest[0];
    uint32_t b = digest[1];
    uint32_t c = digest[2];
    uint32_t d = digest[3];
    uint32_t e = digest[4];

    R0(block, a, b, c, d, e, 0);
    R0(block, e, a, b, c, d, 1);
    R0(block, d, e, a, b, c, 2);
    R0(block, c, d, e, a, b, 3);
    R0(block, b, c, d, e, a, 4);
    R0(block, a, b, c, d, e, 5);
    R0(block, e, a, b, c, d, 6);
    R0(block, d, e, a, b, c, 7);
    R0(block, c, d, e, a, b, 8);
    R0(block, b, c, d, e, a, 9);
    R0(block, a, b, c, d, e, 10);
    R0(block, e, a, b, c, d, 11);
    R0(block, d, e, a, b, c, 12);
    R0(block, c, d, e, a, b, 13);
    R0(block, b, c, d, e, a, 14);
    R0(block, a, b, c, d, e, 15);
    R1(block, e, a, b, c, d, 0);
    R1(block, d, e, a, b, c, 1);
    R1(block, c, d, e, a, b, 2);
    R1(block, b, c, d, e, a, 3);
    R2(block, a, b, c, d, e, 4);
    R2(block, e, a, b, c, d, 5);
    R2(block, d, e, a, b, c, 6);
    R2(block, c, d, e, a, b, 7);
    R2(block, b, c, d, e, a, 8);
    R2(block, a, b, c, d, e, 9);
    R2(block, e, a, b, c, d, 10);
    R2(block, d, e, a, b, c, 11);
    R2(block, c, d, e, a, b, 12);
    R2(block, b, c, d, e, a, 13);
    R2(block, a, b, c, d, e, 14);
    R2(block, e, a, b, c, d, 15);
    R2(block, d, e, a, b, c, 0);
    R2(block, c, d, e, a, b, 1);
    R2(block, b, c, d, e, a, 2);
    R2(block, a, b, c, d, e, 3);
    R2(block, e, a, b, c, d, 4);
    R2(block, d, e, a, b, c, 5);
    R2(block, c, d, e, a, b, 6);
    R2(block, b, c, d, e, a, 7);
    R3(block, a, b, c, d, e, 8);
    R3(block, e, a, b, c, d, 9);
    R3(block, d, e, a, b, c, 10);
    R3(block, c, d, e, a, b, 11);
    R3(block, b, c, d, e, a, 12);
    R3(block, a, b, c, d, e, 13);
    R3(block, e, a, b, c, d, 14);
    R3(block, d, e, a, b, c, 15);
    R3(block, c, d, e, a, b, 0);
    R3(block, b, c, d, e, a, 1);
    R3(block, a, b, c, d, e, 2);
    R3(block, e, a, b, c, d, 3);
    R3(block, d, e, a, b, c, 4);
    R3(block, c, d, e, a, b, 5);
    R3(block, b, c, d, e, a, 6);
    R3(block, a, b, c, d, e, 7);
    R3(block, e, a, b, c, d, 8);
    R3(block, d, e, a, b, c, 9);
    R3(block, c, d, e, a, b, 10);
    R3(block, b, c, d, e, a, 11);
    R4(block, a, b, c, d, e, 12);
    R4(block, e, a, b, c, d, 13);
    R4(block, d, e, a, b, c, 14);
    R4(block, c, d, e, a, b, 15);
    R4(block, b, c, d, e, a, 0);
    R4(block, a, b, c, d, e, 1);
    R4(block, e, a, b, c, d, 2);
    R4(block, d, e, a, b, c, 3);
    R4(block, c, d, e, a, b, 4);
    R4(block, b, c, d, e, a, 5);
    R4(block, a, b, c, d, e, 6);
    R4(block, e, a, b, c, d, 7);
    R4(block, d, e, a, b, c, 8);
    R4(block, c, d, e, a, b, 9);
    R4(block, b, c, d, e, a, 10);
    R4(block, a, b, c, d, e, 11);
    R4(block, e, a, b, c, d, 12);
    R4(block, d, e, a, b, c, 13);
    R4(block, c, d, e, a, b, 14);
    R4(block, b, c, d, e, a, 15);

    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
    transforms++;
}

// Through unsigned char: a plain char may be signed and would smear its sign over the word.
void buffer_to_block(const std::string &buffer, uint32_t block[BLOCK_INTS]) {
    for (size_t i = 0; i < BLOCK_INTS; i++) {
        block[i] = uint32_t(uint8_t(buffer[4 * i])) << 24 | uint32_t(uint8_t(buffer[4 * i + 1])) << 16 |
                   uint32_t(uint8_t(buffer[4 * i + 2])) << 8 | uint32_t(uint8_t(buffer[4 * i + 3]));
    }
}

} // namespace

SHA1::SHA1() {
    reset(digest, buffer, transforms);
}

// Reads no more than the buffer can take, so buffer never grows past one block whatever the stream holds.
void SHA1::update(std::istream &is) {
    char piece[BLOCK_BYTES];
    for (;;) {
        is.read(piece, std::streamsize(BLOCK_BYTES - buffer.size()));
        buffer.append(piece, size_t(is.gcount()));
        if (buffer.size() != BLOCK_BYTES)
            return; // the stream ran dry before the block filled
        uint32_t block[BLOCK_INTS];
        buffer_to_block(buffer, block);
        transform(digest, block, transforms);
        buffer.clear();
    }
}

void SHA1::update(const std::string &s) {
    std::istringstream is(s);
    update(is);
}

std::string SHA1::final_bin() {
    // Taken before the padding lengthens buffer.
    uint64_t total_bits = (transforms * BLOCK_BYTES + buffer.size()) * 8;

    buffer += char(0x80);
    size_t orig_size = buffer.size();
    buffer.append(BLOCK_BYTES - buffer.size(), '\0');

    uint32_t block[BLOCK_INTS];
    buffer_to_block(buffer, block);

    // The 64-bit length needs the last 8 bytes; if the marker already reached into them, spill into a
    // second block that carries only zeros and the length.
    if (orig_size > BLOCK_BYTES - 8) {
        transform(digest, block, transforms);
        for (size_t i = 0; i < BLOCK_INTS - 2; i++)
            block[i] = 0;
    }
    block[BLOCK_INTS - 2] = uint32_t(total_bits >> 32);
    block[BLOCK_INTS - 1] = uint32_t(total_bits);
    transform(digest, block, transforms);

    std::string out;
    out.reserve(20);
    for (uint32_t word : digest) {
        out += char(word >> 24);
        out += char(word >> 16);
        out += char(word >> 8);
        out += char(word);
    }

    reset(digest, buffer, transforms);
    return out;
}
