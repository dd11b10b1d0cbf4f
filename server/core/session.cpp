#include "session.h"

#include <algorithm>

#include "consts.h"
#include "frame.h"
#include "handshake.h"
#include "metrics.h"
#include "proxy.h"
#include "request.h"
#include "resumekey.h"
#include "roomdata.h"

static void idlepush(Idle &idle, Player &p) {
    p.pidleprev = idle.ilast;
    p.pidlenext = nullptr;
    (idle.ilast ? idle.ilast->pidlenext : idle.ifirst) = &p;
    idle.ilast = &p;
}

static void idleunlink(Idle &idle, Player &p) {
    if (!p.pidleprev && idle.ifirst != &p)
        return; // bound, or made by hand: not in the list
    (p.pidleprev ? p.pidleprev->pidlenext : idle.ifirst) = p.pidlenext;
    (p.pidlenext ? p.pidlenext->pidleprev : idle.ilast) = p.pidleprev;
    p.pidleprev = p.pidlenext = nullptr;
}

// Keeps the id from later joins; past RememberedIds the oldest is forgotten.
static void remember(Givenup &given, uint32_t pid) {
    if (given.gorder.size() >= RememberedIds) {
        given.gids.erase(given.gorder.front());
        given.gorder.pop_front();
    }
    given.gorder.push_back(pid);
    given.gids.insert(pid);
}

bool evictidle(ServerState &sest, std::ostream &log) {
    Player *p = sest.idle.ifirst;
    if (!p)
        return false;
    log << "Evicting player " << p->pid << ": the store is full and it has had no session the longest\n";
    ++sest.stats.evictions;
    idleunlink(sest.idle, *p);
    remember(sest.givenup, p->pid);
    sest.players.erase(p->pid);
    return true;
}

uint32_t freeid(const ServerState &sest, uint32_t requested, Rng &rng) {
    // 0 is what cpid holds for "no player", so it can never be an id.
    for (int i = 0; i < JoinTries; ++i) {
        uint32_t id = rng.dist32(rng.mtwister) << 16 | (requested & 0xFFFF);
        if (id != 0 && !sest.players.count(id) && !sest.givenup.gids.count(id))
            return id;
    }
    return 0;
}

static Player &addplayer(ServerState &sest, uint32_t pid) {
    Player &p = sest.players[pid];
    p.pid = pid;
    idlepush(sest.idle, p);
    return p;
}

uint64_t takeplayers(ServerState &into, ServerState &from, uint32_t workers, uint32_t self) {
    uint64_t n = 0;
    for (Player *p = from.idle.ifirst; p; p = p->pidlenext) {
        if (!owns(workers, self, p->pid) || into.players.count(p->pid) || into.givenup.gids.count(p->pid))
            continue;
        Player &q = addplayer(into, p->pid);
        q.prid = p->prid;
        q.looped = p->looped;
        q.pos = p->pos;
        q.vel = p->vel;
        ++n;
    }
    return n;
}

uint32_t mkplayer(ServerState &sest, uint32_t requested, Rng &rng) {
    uint32_t pid = freeid(sest, requested, rng);
    if (pid != 0)
        addplayer(sest, pid);
    return pid;
}

// The held upgrade lets go of its player: nobody waits on the player's session any more.
static void release(ServerState &sest, ConnState &cs) {
    auto it = sest.players.find(cs.cheld);
    if (it != sest.players.end() && it->second.pheld == &cs)
        it->second.pheld = nullptr;
    cs.cheld = 0;
    cs.canswered = false;
    cs.connf &= ~Connf::HELD;
}

uint64_t unbind(ServerState &sest, ConnState &cs, TimePoint now) {
    if (cs.cheld != 0) {
        release(sest, cs);
        return 0;
    }
    if (cs.cpid == 0)
        return 0;
    Player &player = *cs.cplayer;
    idlepush(sest.idle, player);
    player.connst = nullptr;
    player.last_active = now;
    cs.cpid = 0;
    cs.cplayer = nullptr;
    return player.pheld ? player.pheld->ckey : 0;
}

bool relink(ServerState &sest, ConnState &cs) {
    if (cs.cheld != 0) {
        auto it = sest.players.find(cs.cheld);
        if (cs.cpid != 0 || it == sest.players.end() || it->second.pheld)
            return false;
        it->second.pheld = &cs;
        return true;
    }
    if (cs.cpid == 0)
        return true;
    auto it = sest.players.find(cs.cpid);
    if (it == sest.players.end() || it->second.connst || !(cs.connf & Connf::WSACCEPTED))
        return false;
    Player &player = it->second;
    idleunlink(sest.idle, player);
    player.connst = &cs;
    cs.cplayer = &player;
    return true;
}

static Outcome bind(ServerState &sest, ConnState &cs, Player &player, const Judged &j, TimePoint now,
                    std::ostream &log) {
    log << "Client key = '" << j.key << "' \n\n";
    Outcome o{Act::KEEP, j.used, acceptreply(j.key) + wsping()};
    cs.connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
    cs.cpingat = now; // the ping after the 101: its answer is the session's first sample
    idleunlink(sest.idle, player);
    player.connst = &cs;
    player.psrc = sourceof(cs.address);
    cs.cpid = player.pid;
    cs.cplayer = &player;
    cs.ckeyed = !j.rkey.empty() && keyfits(sest.keysecret, player.pid, j.rkey);
    player.prid = sest.campaign.at(0)->rid;
    player.looped = false; // pos and vel stay: a returning player resumes where it was
    o.chg = Chg::BOUND;
    ++sest.stats.upgrades;
    return o;
}

static std::string closestatus(uint16_t status) {
    return {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
}

// The player's session lives. The 101 carries a close frame a browser can read: the id is right,
// so the page keeps it and tries again, where a bare drop would look like an unknown id.
static Outcome taken(ServerState &sest, ConnState &cs, const Judged &j, TimePoint now, std::ostream &log) {
    log << "Player with this pid already connected\n";
    ++sest.stats.refused["live_pid"];
    upgradefailed(sest.lim, sourceof(cs.address), j.pid & 0xFFFF, now);
    Outcome o{Act::DROP, j.used, {}};
    o.charged = true;
    if (j.key.empty()) // no key, no 101 to carry the close frame
        return o;
    cs.connf = Connf::DISCONNECTING;
    o.act = Act::CLOSE;
    o.out = acceptreply(j.key) + wsframe(Op::CLOSE, closestatus(TakenStatus) + "pid taken");
    return o;
}

// A session may have lost its peer without a word: a phone that changed networks leaves its old
// connection open here for DeadPeerMs, and behind a proxy for as long as the proxy keeps its own.
// Refusing its player's next upgrade would lock the player out all that time, and taking the
// newcomer's word for it would let anyone with the id take a live session over. So the session
// is asked (the adapter pings it) and the upgrade waits, unanswered, for its answer.
static Outcome hold(ConnState &cs, Player &player, TimePoint now, std::ostream &log) {
    log << "Player " << player.pid << " has a session: asking it whether it lives\n";
    cs.connf = Connf::HELD;
    cs.cheld = player.pid;
    cs.cheldat = now;
    cs.canswered = false;
    player.pheld = &cs;
    ConnState &session = *player.connst;
    if (session.cpingat == TimePoint{}) // a ping still unanswered is the older sign of silence
        session.cpingat = now;
    Outcome o{Act::HOLD, 0, {}};
    o.probe = session.ckey;
    o.until = probed(session, now, now).until;
    return o;
}

Probed probed(const ConnState &session, TimePoint heldat, TimePoint now) {
    using std::chrono::milliseconds;
    uint32_t slowest = 0;
    for (uint32_t ms : session.cpongms)
        slowest = std::max(slowest, ms);
    uint64_t window = std::clamp<uint64_t>(uint64_t{slowest} * PongStretch, ProbeMs, ProbeSlowMs);
    TimePoint end = heldat + milliseconds(window);
    if (now < end)
        return {Probe::WAIT, end};
    // Its kernel acknowledges what we send: the peer is there, its answer stuck behind a lost
    // segment, and our own retransmissions back off for seconds on a lossy link. One that
    // acknowledged shortly before the hold began was there when the newcomer came: a holder whose
    // network vanished comes back later than that (the page after 2.5 s of silence). Otherwise a
    // peer is judged gone AckFreshMs after its last acknowledgement.
    bool acking = session.cackat != TimePoint{} && (session.cackat > heldat - milliseconds(AckBeforeHoldMs) ||
                                                    now - session.cackat < milliseconds(AckFreshMs));
    if (!acking)
        return {Probe::DEAD, end};
    TimePoint bound = heldat + milliseconds(ProbeMaxMs);
    if (now < bound)
        return {Probe::WAIT, std::min(bound, now + milliseconds(AckRecheckMs))};
    // On a link that loses, the silence is the loss's: retransmissions, ours or the peer's, back
    // off past any bound of ours, and the peer was there. One on a clean link that acknowledges
    // all we send and never answers (a frozen tab) is given up.
    return {session.clossy ? Probe::ALIVE : Probe::DEAD, bound};
}

static Outcome upgrade(ServerState &sest, ConnState &cs, const Judged &j, TimePoint now, std::ostream &log) {
    Outcome o{Act::KEEP, j.used, {}};
    std::map<std::string, uint64_t> &refused = sest.stats.refused;
    if (!j.haspid) {
        // The connection stays fresh: its next request is judged anew.
        log << "Websocket connection request missing pid=\n";
        ++refused["no_pid"];
        return o;
    }
    Source src = sourceof(cs.address);
    auto it = sest.players.find(j.pid);
    if (it == sest.players.end()) {
        log << "Someone is messing with pid\n";
        ++refused["unknown_pid"];
        upgradefailed(sest.lim, src, j.pid & 0xFFFF, now);
        o.act = Act::DROP;
        o.charged = true;
        return o;
    }
    Player &player = it->second;
    if (player.connst) {
        // One newcomer at a time is decided; a second one meets a player that is not free. A
        // session opened with the player's resume key is its holder's, whose return brings that
        // key: a newcomer without it is a stranger, however silent the session, and is not even
        // let ask it whether it lives (a lossy link can be silent longer than any wait of ours).
        if (player.pheld || j.key.empty() ||
            (player.connst->ckeyed && !keyfits(sest.keysecret, player.pid, j.rkey)))
            return taken(sest, cs, j, now, log);
        return hold(cs, player, now, log);
    }
    if (j.key.empty()) {
        ++refused["bad_key"];
        return {Act::DROP, j.used, {}};
    }
    return bind(sest, cs, player, j, now, log);
}

Outcome onheld(ServerState &sest, ConnState &cs, std::string_view in, TimePoint now, std::ostream &log) {
    Judged j = judgereq(in); // the bytes held are the ones judged at first: the same verdict
    auto it = sest.players.find(cs.cheld);
    if (it == sest.players.end() || !it->second.connst) {
        // The session ended on its own (or its player was given up since): judged afresh, the
        // upgrade binds, or finds no player.
        release(sest, cs);
        return upgrade(sest, cs, j, now, log);
    }
    Player &player = it->second;
    if (cs.canswered) {
        ++sest.stats.heldalive;
        release(sest, cs);
        return taken(sest, cs, j, now, log);
    }
    Probed p = probed(*player.connst, cs.cheldat, now);
    if (p.verdict == Probe::WAIT) {
        Outcome o{Act::HOLD, 0, {}};
        o.until = p.until;
        return o;
    }
    if (p.verdict == Probe::ALIVE) {
        log << "Player " << player.pid << "'s session is still retransmitting: taking it for alive\n";
        ++sest.stats.heldalive;
        release(sest, cs);
        return taken(sest, cs, j, now, log);
    }
    log << "Resuming player " << player.pid << ": its session went silent\n";
    ++sest.stats.resumed;
    ConnState &old = *player.connst;
    release(sest, cs);
    unbind(sest, old, now);
    old.connf = Connf::FAILED;
    Outcome o = bind(sest, cs, player, j, now, log);
    o.dead = old.ckey;
    return o;
}

// Whether `pid` names a player whose holder is at `src`: an upgrade from there is no guess.
static bool ownsource(const ServerState &sest, uint32_t pid, Source src) {
    auto it = sest.players.find(pid);
    return it != sest.players.end() && it->second.psrc == src;
}

std::string notlogged(uint64_t suppressed) {
    return suppressed ? " (" + std::to_string(suppressed) + " more not logged)" : "";
}

Outcome onproxy(ServerState &sest, ConnState &cs, std::string_view in, std::ostream &log) {
    Pxread p = readproxy(in);
    if (p.px == Px::MORE)
        return {};
    if (p.px == Px::BAD) {
        log << "Bad PROXY header from the proxy\n";
        ++sest.stats.refused["bad_proxy_header"];
        cs.connf = Connf::FAILED;
        return {Act::DROP, 0, {}};
    }
    if (p.px == Px::PROXY)
        cs.address = p.addr;
    cs.connf = Connf::RESET;
    return {Act::KEEP, p.used, {}, Chg::ADDRESSED};
}

// An upgrade refused for empty buckets, before its id is looked at, so the answer tells nothing
// about the id. One that opted in reads a close frame BusyStatus and keeps its id; any other gets
// the bare drop it always had.
static Outcome busy(ConnState &cs, const Judged &j) {
    cs.connf = Connf::FAILED;
    if (!j.haskey || j.key.empty())
        return {Act::DROP, j.used, {}};
    cs.connf = Connf::DISCONNECTING;
    return {Act::CLOSE, j.used,
            acceptreply(j.key) + wsframe(Op::CLOSE, closestatus(BusyStatus) + "too many tries")};
}

// The request as logged: a resume key is a credential, and a log is read by more people than
// should hold one.
static std::string loggable(const Judged &j) {
    std::string text(j.text);
    if (!j.rkey.empty())
        text.replace(j.rkey.data() - j.text.data(), j.rkey.size(), "(hidden)");
    return text;
}

// The bucket shared with others is empty for this upgrade, and neither its source nor its key
// shows it to be the player's own.
static bool sharedempty(const ServerState &sest, const Judged &j, Source src, TimePoint now) {
    return j.req == Req::UPGRADE && j.haspid && !sharedleft(sest.lim, src, j.pid & 0xFFFF, now) &&
           !ownsource(sest, j.pid, src) && !keyfits(sest.keysecret, j.pid, j.rkey);
}

bool pastbuckets(const ServerState &sest, const ConnState &cs, std::string_view in, TimePoint now) {
    return pastbuckets(sest, cs, judgereq(in), now);
}

bool pastbuckets(const ServerState &sest, const ConnState &cs, const Judged &j, TimePoint now) {
    Source src = sourceof(cs.address);
    return j.req != Req::UPGRADE ||
           (mayupgrade(sest.lim, src, now) &&
            (!j.haspid || wideleft(sest.lim, src, now) || keyfits(sest.keysecret, j.pid, j.rkey)));
}

Outcome onrequest(ServerState &sest, ConnState &cs, std::string_view in, Rng &rng, std::ostream &log,
                  TimePoint now) {
    Judged j = judgereq(in);
    if (j.req == Req::WAIT)
        return {};
    Source src = sourceof(cs.address);
    if (j.req == Req::UPGRADE && !mayupgrade(sest.lim, src, now)) {
        // Ids are searched at the speed of refusals: while the address's bucket is empty, a right
        // pid is refused too, and the request is not logged, so a flood cannot fill the log.
        Logverdict v = throttle(sest.lim, src, Refuse::UPGRADES, now);
        if (v.log)
            log << "Refusing an upgrade from " << sourcetext(src) << ": too many unknown or taken pids"
                << notlogged(v.suppressed) << "\n";
        ++sest.stats.refused[std::string(RefuseLabel[Refuse::UPGRADES])];
        return busy(cs, j);
    }
    if (sharedempty(sest, j, src, now)) {
        // A bucket this source shares, its /48's or the number's, was emptied by others: only a
        // player's own source, or its resume key, still gets through with its id. The refusal
        // costs this source its tokens, or guesses from a player's own source would be free.
        upgradefailed(sest.lim, src, j.pid & 0xFFFF, now);
        Logverdict v = throttle(sest.lim, src, Refuse::UPGRADES, now);
        if (v.log)
            log << "Refusing an upgrade from " << sourcetext(src) << " for number " << (j.pid & 0xFFFF)
                << ": too many unknown or taken pids from its network or for that number"
                << notlogged(v.suppressed) << "\n";
        ++sest.stats.refused["upgrade_shared"];
        Outcome o = busy(cs, j);
        o.charged = true;
        return o;
    }
    log << "[[[[[ Incoming Request: \n" << loggable(j) << "\n";
    switch (j.req) {
    case Req::UPGRADE:
        return upgrade(sest, cs, j, now, log);
    case Req::JOIN: {
        // The id first: a join refused for want of one gives nobody up.
        uint32_t player_id = freeid(sest, j.requested, rng);
        if (player_id == 0 || (sest.players.size() >= sest.maxplayers && !evictidle(sest, log))) {
            log << "Error creating player\n";
            ++sest.stats.refused["no_free_id"];
            return {Act::DROP, j.used, {}};
        }
        addplayer(sest, player_id).psrc = src;
        log << " [Http request] " << j.text;
        ++sest.stats.joins;
        cs.connf = Connf::DISCONNECTING;
        return {Act::CLOSE, j.used,
                joinreply(player_id, j.haskey ? resumekey(sest.keysecret, player_id) : "")};
    }
    case Req::PAGE:
        log << "Sending the page\n";
        cs.connf = Connf::DISCONNECTING;
        return {Act::CLOSE, j.used, pagereply()};
    case Req::STATUS:
        log << "Sending the status page\n";
        cs.connf = Connf::DISCONNECTING;
        return {Act::CLOSE, j.used, statusreply()};
    case Req::METRICS:
        log << "Sending metrics\n";
        cs.connf = Connf::DISCONNECTING;
        return {Act::CLOSE, j.used, metricsreply(sest)};
    default:
        log << "Wrong greeting message\n";
        ++sest.stats.refused[j.req == Req::TOOLONG ? "too_long" : "wrong_greeting"];
        cs.connf = Connf::FAILED;
        return {Act::DROP, j.used, {}};
    }
}

static void logframe(std::string_view bytes, std::ostream &log) {
    static const char digits[] = "0123456789abcdef";
    log << "[[[[[ Incoming Request: \n" << bytes.substr(0, bytes.find('\0')) << "\n";
    log << "read " << bytes.size() << " bytes: ";
    std::string hex;
    hex.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if (c >= 16)
            hex += digits[c >> 4];
        hex += digits[c & 15];
        hex += ' ';
    }
    log << hex << " inbytes[0] = " << (bytes.empty() ? "0" : hex.substr(0, hex.find(' '))) << "\n";
}

// Ending a session: queue the close frame, free the player for its next session at once, and
// let the adapter close the socket once the frame is out.
static Outcome closesession(ServerState &sest, ConnState &cs, size_t used, std::string out, TimePoint now) {
    Outcome o{Act::CLOSE, used, std::move(out), cs.cpid != 0 ? Chg::UNBOUND : Chg::NONE};
    o.wake = unbind(sest, cs, now); // an upgrade held for the player binds now
    cs.connf = Connf::DISCONNECTING;
    return o;
}

Outcome goaway(ServerState &sest, ConnState &cs, TimePoint now) {
    return closesession(sest, cs, 0, wsframe(Op::CLOSE, "\x03\xe9"), now); // 1001
}

// The peer broke the framing rules: answer 1002 after whatever was already due, and read no further.
static Outcome protoerror(ServerState &sest, ConnState &cs, size_t used, std::string out, TimePoint now) {
    return closesession(sest, cs, used, out + wsframe(Op::CLOSE, "\x03\xea"), now); // 1002
}

Outcome onframes(ServerState &sest, ConnState &cs, std::string_view in, TimePoint now, std::ostream &log) {
    Outcome o;
    for (;;) {
        Wsread r = readframe(in.substr(o.used), MaxFramePayload);
        if (r.rd == Rd::MORE)
            return o;
        if (r.rd == Rd::TOOBIG) {
            log << "! weird packet received: " << r.datalen << " + " << r.offset
                << " != " << in.size() - o.used + 1 << "\n";
            return closesession(sest, cs, in.size(), o.out + wsframe(Op::CLOSE, "\x03\xf1"), now); // 1009
        }
        if (r.rd == Rd::BADCONTROL) {
            bool fin = static_cast<uint8_t>(in[o.used]) & 0x80;
            log << "! bad control frame: opcode " << +r.opcode << ", " << r.datalen << " bytes"
                << (fin ? "" : ", not final") << "\n";
            return protoerror(sest, cs, in.size(), std::move(o.out), now);
        }
        bool command = r.opcode != Op::PING && r.opcode != Op::PONG && r.opcode != Op::CLOSE;
        if (!(sest.quietlog && command))
            logframe(in.substr(o.used, r.used), log);
        o.used += r.used;
        if (cs.cpingat != TimePoint{}) {
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - cs.cpingat).count();
            cs.cpongms[cs.cpongi++ % cs.cpongms.size()] = static_cast<uint32_t>(std::max<int64_t>(took, 0));
            cs.cpingat = {};
        }
        // Any frame is the peer's own sign of life, the pong to our probe or not.
        if (cs.cpid != 0 && cs.cplayer->pheld && !cs.cplayer->pheld->canswered) {
            cs.cplayer->pheld->canswered = true;
            o.wake = cs.cplayer->pheld->ckey;
        }
        switch (r.opcode) {
        case Op::PING:
            log << "Ping received. Sending pong.\n";
            o.out += wspong(r.payload);
            break;
        case Op::PONG:
            log << "  pong received\n";
            break;
        case Op::CLOSE: {
            // A status is two bytes or absent; a lone byte is neither.
            if (r.payload.size() == 1) {
                log << "! bad close frame: 1 byte, no status\n";
                return protoerror(sest, cs, in.size(), std::move(o.out), now);
            }
            if (r.payload.size() >= 2) {
                uint16_t status =
                    static_cast<uint8_t>(r.payload[0]) << 8 | static_cast<uint8_t>(r.payload[1]);
                if (!wsclosestatus(status)) {
                    log << "! bad close frame: status " << status << "\n";
                    return protoerror(sest, cs, in.size(), std::move(o.out), now);
                }
            }
            log << "Close received. Closing.\n";
            // Echo the status code; a reason is not repeated.
            o.out += wsframe(Op::CLOSE, r.payload.substr(0, 2));
            return closesession(sest, cs, in.size(), std::move(o.out), now);
        }
        default:
            if (!sest.quietlog)
                log << r.payload.substr(0, r.payload.find('\0')) << "\n";
            bool data = r.opcode == Op::TEXT || r.opcode == Op::BINARY || r.opcode == Op::CONT;
            if (data && !r.payload.empty() && cs.cpid != 0) {
                applycmd(*cs.cplayer, static_cast<uint8_t>(r.payload[0]));
                ++sest.stats.commands;
            }
        }
    }
}

Outcome oninput(ServerState &sest, ConnState &cs, std::string_view in, TimePoint now, Rng &rng,
                std::ostream &log) {
    if (cs.connf == Connf::PROXYHDR)
        return onproxy(sest, cs, in, log);
    if (cs.connf & Connf::HELD)
        return onheld(sest, cs, in, now, log);
    if (cs.connf == Connf::RESET)
        return onrequest(sest, cs, in, rng, log, now);
    if (cs.connf & Connf::WSACCEPTED)
        return onframes(sest, cs, in, now, log);
    return {Act::WAIT, in.size(), {}};
}
