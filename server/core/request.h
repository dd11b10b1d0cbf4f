#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a connection's first bytes ask for.
namespace Req {
constexpr int WAIT = 0;    // not decidable yet: keep the bytes, read more
constexpr int JOIN = 1;    // "canijoinpls: " and a number
constexpr int UPGRADE = 2; // a WebSocket opening handshake
constexpr int WRONG = 3;   // none of these
constexpr int PAGE = 4;    // GET / or /index.html: the browser client
constexpr int METRICS = 5; // GET /metrics
constexpr int TOOLONG = 6; // no decision within the request bound
constexpr int STATUS = 7;  // GET /status: the operator's status page
} // namespace Req

struct Judged {
    int req = Req::WAIT;
    size_t used = 0;        // bytes of the request; what follows an upgrade is frames
    std::string_view text;  // the request as logged: its bytes up to the first 0 byte
    uint32_t requested = 0; // JOIN: the number the client asked for
    bool haspid = false;    // UPGRADE: "pid=" was present
    uint32_t pid = 0;       // UPGRADE: the number after it
    std::string_view key;   // UPGRADE: the 24-byte Sec-WebSocket-Key, empty when missing or short
    // A "key=" parameter in the request line, before the join header: a JOIN asks for a resume
    // key with its id, an UPGRADE presents one (`rkey`, maybe empty) and is told a refusal for
    // empty buckets apart from an unknown id.
    bool haskey = false;
    std::string_view rkey; // UPGRADE: the parameter's value, up to the next '&', ' ' or '#'
};

// Judges the bytes received so far on a fresh connection. Pure: the same bytes give the same
// verdict however they were cut into reads. The views in the result point into `in`.
Judged judgereq(std::string_view in);

// Reads a decimal number the way atoi does (leading white space, sign, digits), saturating at
// the limits of int64 and keeping the low 32 bits. `complete` tells whether a byte other than a
// digit follows, so that a number cut by a read is not mistaken for a shorter one.
uint32_t readnum(std::string_view s, bool *complete = nullptr);

// Which of `workers` processes plays the player a fresh connection's request names: the low half
// of a join's number or of an upgrade's pid, mod `workers`, as the low half of an id is the
// number it was joined with. -1 while the request is not whole, and for one that names no player
// (the page, /metrics, anything refused), which whoever has it answers.
int ownerof(std::string_view in, uint32_t workers);
int ownerof(const Judged &j, uint32_t workers);
