// The PROXY header reader on any bytes, whole and cut where the input says, and the whole path of
// a proxied connection through the core: header, then its request, fed piece by piece.
// Flag bit 0 of the first byte (see cutinput) makes the connection a stranger's, not the proxy's.

#include "fuzz.h"
#include "proxy.h"

namespace {

const Addr Proxy{4, 40000, {127, 0, 0, 1}};

bool same(const Pxread &a, const Pxread &b) {
    return a.px == b.px && a.used == b.used && a.addr.family == b.addr.family && a.addr.port == b.addr.port &&
           a.addr.ip == b.addr.ip;
}

void reader(std::string_view msg) {
    Exact whole(msg);
    Pxread r = readproxy(whole.view());
    need(r.used <= msg.size(), "used more than the input");
    bool taken = r.px == Px::PROXY || r.px == Px::LOCAL;
    need(taken == (r.used > 0), "a verdict that takes bytes and uses none, or the reverse");
    need(!taken || r.used <= MaxProxyHeader, "a header longer than the bound taken");
    need(r.px != Px::PROXY || r.addr.family == 4 || r.addr.family == 6, "a carried address of no family");
    // Every prefix waits or refuses; none takes a header the whole did not.
    for (size_t k = 0; k < msg.size(); ++k) {
        Exact cut(msg.substr(0, k));
        Pxread c = readproxy(cut.view());
        if (taken && k >= r.used)
            need(same(c, r), "a prefix holding the whole header read it differently");
        else if (taken)
            need(c.px == Px::MORE, "a header cut short was judged");
        else
            need(c.px == Px::MORE || c.px == Px::BAD, "a prefix of a refused input was taken");
        if (r.px == Px::MORE)
            need(c.px == Px::MORE, "a prefix refused though the whole still waits");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Cutinput c = cutinput(data, size);
    reader(c.msg);

    // Whole, then in the input's pieces, through the core as the adapter feeds it.
    std::string outs[2];
    uint32_t connfs[2] = {};
    Addr addrs[2];
    for (int pass = 0; pass < 2; ++pass) {
        World w;
        w.cs->address = Proxy;
        if (!(c.flags & 1))
            w.cs->connf = Connf::PROXYHDR;
        std::string pending;
        std::vector<std::string_view> pieces = pass == 0 ? std::vector<std::string_view>{c.msg} : c.pieces;
        bool over = false;
        for (std::string_view piece : pieces) {
            if (over)
                break;
            pending += piece;
            size_t used = 0;
            while (used < pending.size()) {
                Exact in(std::string_view(pending).substr(used));
                Outcome o = oninput(w.sest, *w.cs, in.view(), {}, w.rng, w.log);
                need(o.used <= in.n, "the core used more than it was given");
                used += o.used;
                outs[pass] += o.out;
                if (o.chg == Chg::ADDRESSED)
                    need(w.cs->connf == Connf::RESET, "an addressed connection not fresh for its request");
                if (o.act == Act::CLOSE || o.act == Act::DROP) {
                    over = true;
                    break;
                }
                if (o.act == Act::WAIT)
                    break;
            }
            pending.erase(0, used);
            checklinks(w.sest);
        }
        if (c.flags & 1)
            need(w.cs->address.port == Proxy.port && w.cs->address.ip == Proxy.ip,
                 "a stranger's header changed its address");
        connfs[pass] = w.cs->connf;
        addrs[pass] = w.cs->address;
    }
    // Join replies carry ids from the same seed, so whole and cut must agree byte for byte, except
    // where a join is decided on its first bytes and so on where the read ended.
    bool joins = c.msg.find("canijoinpls: ") != std::string_view::npos;
    if (!joins) {
        need(outs[0] == outs[1], "whole and cut input answered differently");
        need(connfs[0] == connfs[1], "whole and cut input left the connection differently");
    }
    need(addrs[0].ip == addrs[1].ip && addrs[0].port == addrs[1].port,
         "whole and cut input carried other addresses");
    return 0;
}
