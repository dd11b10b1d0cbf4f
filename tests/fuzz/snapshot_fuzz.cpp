// The state file's and the handoff's readers on any bytes. Both are sealed with a checksum, which
// random bytes never match: the input's length field and checksum are set right first, so every
// input reaches the contents. Whatever a reader takes must be linked as it says, and what it
// writes for it must read back to the same bytes. (Not the input's own bytes: a sender may list
// rooms, labels or players in any order, and the writer keeps one.)

#include "fuzz.h"
#include "handoff.h"
#include "snapshot.h"

namespace {

// Magic, version, payload length; the checksum after the payload.
constexpr size_t HeadBytes = 20, TailBytes = 4;

void seal(std::string &in) {
    if (in.size() < HeadBytes + TailBytes)
        return;
    uint64_t len = in.size() - HeadBytes - TailBytes;
    for (int k = 0; k < 8; ++k)
        in[12 + k] = static_cast<char>(len >> 8 * k);
    uint32_t crc = crc32of(std::string_view(in).substr(0, in.size() - TailBytes));
    for (int k = 0; k < 4; ++k)
        in[in.size() - TailBytes + k] = static_cast<char>(crc >> 8 * k);
}

void linked(const ServerState &sest) {
    size_t idle = 0;
    for (const Player *p = sest.idle.ifirst; p && idle <= sest.players.size(); p = p->pidlenext, ++idle)
        need(!p->connst, "a player with a session in the idle list");
    size_t bound = 0;
    for (const auto &[key, cs] : sest.connst)
        if (cs.cpid != 0) {
            ++bound;
            need(cs.cplayer && cs.cplayer->pid == cs.cpid && cs.cplayer->connst == &cs,
                 "a session not linked");
        }
    need(idle + bound == sest.players.size(), "players neither idle nor bound");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    seal(in);
    if (data[0] & 1) {
        ServerState sest;
        Handoff h;
        if (decodehandoff(in, sest, h).empty()) {
            linked(sest);
            need(h.conns.size() <= sest.connst.size(), "connections lost");
            std::string out = encodehandoff(sest, h);
            ServerState again;
            Handoff h2;
            need(decodehandoff(out, again, h2).empty(), "a handoff written that its reader refuses");
            need(encodehandoff(again, h2) == out, "a handoff read differently from what it writes");
        }
    } else {
        ServerState sest;
        std::string head = judgehead(std::string_view(in).substr(0, StateHeadBytes), in.size());
        std::string why = decodestate(in, sest);
        need(head.empty() || head == why, "the head refused apart from what the whole file says");
        if (why.empty()) {
            linked(sest);
            std::string out = encodestate(sest);
            ServerState again;
            need(decodestate(out, again).empty(), "a state file written that its reader refuses");
            need(encodestate(again) == out, "a state file read differently from what it writes");
        }
    }
    return 0;
}
