#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

// SHA-1 context: feed it with update() any number of times, then take the digest with
// final_bin(), which also makes the object fresh again for the next message.
class SHA1 {
  public:
    static constexpr size_t BLOCK_INTS = 16; // 32-bit words per block
    static constexpr size_t BLOCK_BYTES = BLOCK_INTS * 4;

    SHA1();
    void update(std::istream &is);
    void update(const std::string &s);
    std::string final_bin(); // 20 raw bytes, not hex

  private:
    uint32_t digest[5];
    std::string buffer;  // input not yet compressed; shorter than BLOCK_BYTES between calls
    uint64_t transforms; // whole blocks compressed so far, which with buffer gives the message length
};
