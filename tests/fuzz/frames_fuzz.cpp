// The frame reader and onframes on a bound session, fed whole and cut into reads as the input
// chooses. Flags pick the payload bound readframe is called with on its own.

#include "consts.h"
#include "frame.h"
#include "fuzz.h"

namespace {

constexpr size_t Bounds[] = {MaxFramePayload, 0, 1, 125, 126, 65535, 65536, SIZE_MAX};

struct Frame {
    int rd;
    uint8_t opcode;
    std::string payload;
    bool operator==(const Frame &) const = default;
};

Wsread read(std::string_view bytes, size_t maxpayload) {
    Exact in(bytes);
    Wsread r = readframe(in.view(), maxpayload);
    need(r.used <= bytes.size(), "readframe used more than its input");
    if (r.rd == Rd::MORE) {
        need(r.used == 0 && r.payload.empty(), "a MORE that used bytes");
        return r;
    }
    need(r.offset >= 2 && r.offset <= 14, "a header shorter or longer than the protocol allows");
    uint8_t op = static_cast<uint8_t>(bytes[0]) & 0x0F;
    bool control = op == Op::CLOSE || op == Op::PING || op == Op::PONG;
    bool broken = control && (r.datalen > MaxControlPayload || !(static_cast<uint8_t>(bytes[0]) & 0x80));
    if (r.rd == Rd::BADCONTROL) {
        need(broken, "BADCONTROL for a data frame or a sound control frame");
        need(r.opcode == op, "the opcode is not the first byte's low half");
        return r;
    }
    need(!broken, "a broken control frame neither refused nor reported");
    if (r.rd == Rd::TOOBIG) {
        need(r.datalen > maxpayload, "TOOBIG within the bound");
        return r;
    }
    need(r.datalen <= maxpayload, "a frame over the bound");
    need(r.payload.size() == r.datalen, "payload size differs from the declared length");
    need(r.used == r.offset + r.datalen, "a frame's bytes are not header plus payload");
    need(r.opcode == (static_cast<uint8_t>(bytes[0]) & 0x0F), "the opcode is not the first byte's low half");
    bool masked = static_cast<uint8_t>(bytes[1]) & 0x80;
    for (size_t i = 0; i < r.payload.size(); ++i) {
        char key = masked ? bytes[r.offset - 4 + i % 4] : 0;
        need(static_cast<char>(r.payload[i] ^ key) == bytes[r.offset + i],
             "the payload is not the unmasked wire bytes");
    }
    return r;
}

// Every frame up to the first MORE, TOOBIG or BADCONTROL, reading the pieces as they arrive.
std::vector<Frame> frames(const std::vector<std::string_view> &pieces, size_t maxpayload) {
    std::vector<Frame> got;
    std::string pending;
    for (std::string_view piece : pieces) {
        pending += piece;
        for (;;) {
            Wsread r = read(pending, maxpayload);
            if (r.rd == Rd::MORE)
                break;
            got.push_back({r.rd, r.opcode, r.payload});
            if (r.rd == Rd::TOOBIG || r.rd == Rd::BADCONTROL)
                return got;
            pending.erase(0, r.used);
        }
    }
    return got;
}

// The server's bytes are whole, final, unmasked frames, and its control frames (a pong echoing
// whatever a ping carried, above all) stay within what a client may accept.
void checkanswer(std::string_view out) {
    while (!out.empty()) {
        Wsread r = readframe(out, SIZE_MAX);
        need(r.rd == Rd::FRAME, "the answer is not whole frames, or holds a broken control frame");
        need((static_cast<uint8_t>(out[0]) & 0x80) && !(static_cast<uint8_t>(out[1]) & 0x80),
             "an answer frame that is masked or not final");
        out.remove_prefix(r.used);
    }
}

struct Played {
    std::string out;
    Vec2 vel;
    bool closed = false;
};

Played play(const std::vector<std::string_view> &pieces) {
    World w;
    Outcome up = onrequest(w.sest, *w.cs, World::upgrade(w.pid), w.rng, w.log);
    need(up.act == Act::KEEP && w.cs->cpid == w.pid, "the fixture's upgrade was not accepted");
    Played p;
    std::string pending;
    for (std::string_view piece : pieces) {
        pending += piece;
        Exact in(pending);
        Outcome o = onframes(w.sest, *w.cs, in.view(), {}, w.log);
        need(o.used <= pending.size(), "onframes used more than its input");
        need(o.act == Act::WAIT || o.act == Act::CLOSE, "onframes acted neither WAIT nor CLOSE");
        checklinks(w.sest);
        p.out += o.out;
        if (o.act == Act::CLOSE) {
            need(o.used == pending.size(), "a closed session left input unread");
            need(w.player().connst == nullptr, "a closed session kept its player");
            p.closed = true;
            break;
        }
        pending.erase(0, o.used);
    }
    checkanswer(p.out);
    p.vel = w.player().vel;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Cutinput c = cutinput(data, size);
    std::vector<std::string_view> whole;
    if (!c.msg.empty())
        whole.push_back(c.msg);

    size_t bound = Bounds[c.flags % std::size(Bounds)];
    need(frames(c.pieces, bound) == frames(whole, bound), "the cuts changed the frames");

    Played a = play(whole), b = play(c.pieces);
    need(a.out == b.out, "the cuts changed the answer bytes");
    need(a.vel.x == b.vel.x && a.vel.y == b.vel.y, "the cuts changed the velocity");
    need(a.closed == b.closed, "the cuts changed whether the session closed");
    return 0;
}
