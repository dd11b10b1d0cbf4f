#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace Op {
constexpr uint8_t CONT = 0x0;
constexpr uint8_t TEXT = 0x1;
constexpr uint8_t BINARY = 0x2;
constexpr uint8_t CLOSE = 0x8;
constexpr uint8_t PING = 0x9;
constexpr uint8_t PONG = 0xA;
} // namespace Op

// One final, unmasked frame: servers never mask and never fragment. The first form rewrites `out`
// in place, keeping its capacity.
void wsframe(std::string &out, uint8_t opcode, std::string_view payload);
std::string wsframe(uint8_t opcode, std::string_view payload);

// The one ping a session gets, right after the handshake.
inline std::string wsping() {
    return wsframe(Op::PING, "");
}
// The answer to a client's ping carries the ping's payload back.
inline std::string wspong(std::string_view payload) {
    return wsframe(Op::PONG, payload);
}

// The per-tick text frame, with its log line (the frame's sizes, then its raw bytes).
void wstextframe(std::string &output, std::string_view str, std::ostream &log);
std::string wstextframe(std::string_view str, std::ostream &log);

// What the head of a frame says, read as far as the bytes at hand allow. Both readers of frames
// take their heads from here: readframe below, and mazebot's scanner of server frames.
namespace Hd {
constexpr int MORE = 0;   // fewer than two bytes: nothing is known
constexpr int START = 1;  // the first two bytes: the bits, the opcode and the head's length
constexpr int LENGTH = 2; // the extended length too: datalen holds
} // namespace Hd

struct Wshead {
    int hd = Hd::MORE;
    bool fin = false; // the FIN bit (START and LENGTH)
    uint8_t rsv = 0;  // the three RSV bits, left in place (0x70)
    uint8_t opcode = 0;
    bool masked = false;
    size_t lenbytes = 0;  // 0, 2 or 8: the extended length after the second byte
    size_t offset = 0;    // head length, mask key included: where the payload starts
    uint64_t datalen = 0; // the declared payload length (LENGTH)
};

// Reads the head of the frame at the front of `in`: 7-, 16- and 64-bit lengths, masked or not.
// Never reads past `in` and never allocates; the mask key need not have arrived for the length to
// be known. Inline, because both readers call it once a frame: out of line, the call and the
// record returned through memory made the bot's scan of a frame three times slower.
inline Wshead readhead(std::string_view in) {
    Wshead h;
    if (in.size() < 2)
        return h;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
    h.hd = Hd::START;
    h.fin = byte(0) & 0x80;
    h.rsv = byte(0) & 0x70;
    h.opcode = byte(0) & 0x0F;
    h.masked = byte(1) & 0x80;
    uint8_t code = byte(1) & 0x7F;
    h.lenbytes = code == 126 ? 2 : code == 127 ? 8 : 0;
    h.offset = 2 + h.lenbytes + (h.masked ? 4 : 0);
    if (in.size() < 2 + h.lenbytes)
        return h;
    h.hd = Hd::LENGTH;
    h.datalen = code;
    if (h.lenbytes) {
        h.datalen = 0;
        for (size_t i = 0; i < h.lenbytes; ++i)
            h.datalen = h.datalen << 8 | byte(2 + i);
    }
    return h;
}

namespace Rd {
constexpr int MORE = 0;   // no whole frame yet; nothing was used
constexpr int FRAME = 1;  // one frame, `used` bytes long
constexpr int TOOBIG = 2; // the header declares a payload above the bound
// A close, ping or pong whose header declares more than MaxControlPayload or clears FIN; decided
// from the header alone, before TOOBIG, whatever the bound. opcode, datalen and offset are set.
constexpr int BADCONTROL = 3;
} // namespace Rd

struct Wsread {
    int rd = Rd::MORE;
    size_t used = 0;
    uint8_t opcode = 0;
    uint64_t datalen = 0; // declared payload length (FRAME and TOOBIG)
    size_t offset = 0;    // header length, where the payload starts (FRAME and TOOBIG)
    std::string payload;  // already unmasked
};

// Reads the first frame of `in`. Masked and unmasked frames are both taken, with 7-, 16- and
// 64-bit lengths. Never reads past `in`, and declares BADCONTROL or TOOBIG as soon as the length
// is known.
Wsread readframe(std::string_view in, size_t maxpayload);

// Whether a close frame may carry this status code: the registered ones an endpoint may send and
// the ranges left to libraries and applications. 1005, 1006 and 1015 only ever stand for a
// missing status or a failed connection in an endpoint's own reports, never on the wire.
bool wsclosestatus(uint16_t status);
