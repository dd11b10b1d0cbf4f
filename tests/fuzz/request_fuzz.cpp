// The first-request judge and onrequest, fed whole and cut into reads as the input chooses.
// Flags: bit 0 gives the player a live session on another connection before the request.

#include "consts.h"
#include "fuzz.h"
#include "request.h"

namespace {

// A verdict without views, so it outlives the buffer it was judged from.
struct Verdict {
    int req;
    uint32_t requested;
    bool haspid;
    uint32_t pid;
    std::string key;
};

bool within(std::string_view part, std::string_view in) {
    return part.empty() || (part.data() >= in.data() && part.data() + part.size() <= in.data() + in.size());
}

Verdict judge(std::string_view bytes) {
    Exact in(bytes);
    Judged j = judgereq(in.view());
    need(j.used <= bytes.size(), "judgereq used more than its input");
    need(within(j.text, in.view()) && within(j.key, in.view()), "a view outside the input");
    need(j.key.empty() || j.key.size() == 24, "a key neither 24 bytes nor empty");
    if (j.req == Req::WAIT) {
        need(j.used == 0, "a waiting verdict used bytes");
    } else {
        need(j.text.size() <= j.used, "the logged text runs past the request");
        need(j.text.find('\0') == std::string_view::npos, "the logged text holds a 0 byte");
    }
    if (j.req == Req::UPGRADE) {
        need(j.used <= MaxRequest, "an upgrade longer than the bound");
        need(bytes.substr(0, j.used).ends_with("\r\n\r\n"),
             "an upgrade that does not end with its blank line");
    } else if (j.req != Req::WAIT) {
        need(j.used == bytes.size(), "a closing verdict left bytes behind");
    }
    need(j.req != Req::WAIT || bytes.size() <= MaxRequest, "waiting on more than the bound");
    return {j.req, j.requested, j.haspid, j.pid, std::string(j.key)};
}

// What the adapter would do: judge all pending bytes after each read and stop at the first
// verdict. A decided whole must be decided the same way whatever the cuts.
void judgecut(const Cutinput &c) {
    Verdict whole = judge(c.msg);
    std::string pending;
    Verdict cut{Req::WAIT, 0, false, 0, ""};
    for (std::string_view piece : c.pieces) {
        pending += piece;
        cut = judge(pending);
        if (cut.req != Req::WAIT)
            break;
    }
    need(cut.req == whole.req, "the cuts changed the verdict");
    if (whole.req == Req::JOIN)
        need(cut.requested == whole.requested, "the cuts changed the requested number");
    if (whole.req == Req::UPGRADE) {
        need(cut.haspid == whole.haspid && cut.pid == whole.pid, "the cuts changed the pid");
        need(cut.key == whole.key, "the cuts changed the key");
    }
}

// onsocketread's loop over the core: fresh bytes go to onrequest, a session's to onframes.
void session(const Cutinput &c) {
    World w;
    if (c.flags & 1)
        bindelsewhere(w);
    std::string pending;
    for (std::string_view piece : c.pieces) {
        pending += piece;
        while (!pending.empty()) {
            Exact in(pending);
            Outcome o;
            if (w.cs->connf == Connf::RESET)
                o = onrequest(w.sest, *w.cs, in.view(), w.rng, w.log);
            else if (w.cs->connf & Connf::WSACCEPTED)
                o = onframes(w.sest, *w.cs, in.view(), {}, w.log);
            else
                return; // a served join: nobody reads what follows
            need(o.used <= pending.size(), "an outcome used more than its input");
            need(o.act != Act::DROP || o.out.empty(), "a dropped connection with bytes to send");
            need(o.act != Act::KEEP || o.used > 0, "a KEEP that used nothing would spin the read loop");
            checklinks(w.sest);
            if (o.act == Act::DROP || o.act == Act::CLOSE)
                return;
            pending.erase(0, o.used);
            if (o.act == Act::WAIT)
                break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Cutinput c = cutinput(data, size);
    judgecut(c);
    session(c);
    return 0;
}
