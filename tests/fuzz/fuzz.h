#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "maze.h"
#include "session.h"
#include "world.h"

// A broken invariant is a crash: libFuzzer saves the input and the run fails, whatever NDEBUG says.
inline void need(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The input chooses how the peer's bytes are cut into reads. Its first byte holds the number of
// cut points in its low 3 bits and target-specific flags above them; each cut point is then two
// bytes, little-endian, taken modulo the message length plus one. The rest is the message.
struct Cutinput {
    uint8_t flags = 0;
    std::string_view msg;
    std::vector<std::string_view> pieces; // the message in order, none empty
};

inline Cutinput cutinput(const uint8_t *data, size_t size) {
    Cutinput c;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    if (in.empty())
        return c;
    size_t ncuts = data[0] & 7;
    c.flags = data[0] >> 3;
    ncuts = std::min(ncuts, (in.size() - 1) / 2);
    c.msg = in.substr(1 + 2 * ncuts);
    std::vector<size_t> at{0, c.msg.size()};
    for (size_t i = 0; i < ncuts; ++i)
        at.push_back((data[1 + 2 * i] | data[2 + 2 * i] << 8) % (c.msg.size() + 1));
    std::sort(at.begin(), at.end());
    for (size_t i = 0; i + 1 < at.size(); ++i)
        if (at[i + 1] > at[i])
            c.pieces.push_back(c.msg.substr(at[i], at[i + 1] - at[i]));
    return c;
}

// Another connection already holds the world's player's session.
inline void bindelsewhere(World &w) {
    ConnState &other = w.sest.connst[2];
    other.connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
    other.cpid = w.pid;
    other.cplayer = &w.player();
    w.player().connst = &other;
    w.player().prid = w.sest.campaign[0]->rid;
}

// What must hold between players and connections after any call into the core: ids are never 0,
// and a session link is always mutual, so disconnect frees exactly the player it should.
inline void checklinks(const ServerState &sest) {
    for (const auto &[id, p] : sest.players) {
        need(id != 0, "a player with id 0");
        need(p.pid == id, "a player filed under another id");
        if (!p.connst)
            continue;
        need(p.connst->cpid == id, "a player's connection is bound to someone else");
        need(p.connst->cplayer == &p, "a connection's player pointer names someone else");
        const ConnState *mine = p.connst;
        bool known = std::any_of(sest.connst.begin(), sest.connst.end(),
                                 [mine](const auto &kv) { return &kv.second == mine; });
        need(known, "a player points at a connection the server does not hold");
        need(!sest.campaign.empty() && p.prid == sest.campaign[0]->rid, "a bound player outside the room");
    }
    for (const auto &[key, cs] : sest.connst) {
        if (cs.connf == (Connf::WSREQUESTED | Connf::WSACCEPTED))
            need(cs.cpid != 0, "a live session without a player");
        if (cs.cpid == 0)
            continue;
        auto it = sest.players.find(cs.cpid);
        need(it != sest.players.end(), "a connection bound to no player");
        need(it->second.connst == &cs, "a connection's player points elsewhere");
    }
}
