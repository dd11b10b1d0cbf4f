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
