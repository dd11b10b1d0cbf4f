#include <gtest/gtest.h>

#include "hex.h"
#include "reply.h"
#include "session.h"
#include "world.h"

// A connection from the proxy, and what its header and request do to the core's state.

namespace {

const Addr Proxy{4, 40000, {127, 0, 0, 1}};
const std::string V4hdr =
    hex("0d 0a 0d 0a 00 0d 0a 51 55 49 54 0a  21 11 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8");
const std::string Local = hex("0d 0a 0d 0a 00 0d 0a 51 55 49 54 0a  20 00 00 00");
const std::string Join = "canijoinpls: 258\r\n\r\n";

struct Fed {
    std::vector<int> acts, chgs;
    std::string out;
    size_t used = 0;
};

// What the adapter does with one read: hand the bytes over until the core waits or ends it.
Fed feed(World &w, std::string_view in) {
    Fed f;
    while (f.used < in.size()) {
        Outcome o = oninput(w.sest, *w.cs, in.substr(f.used), {}, w.rng, w.log);
        f.used += o.used;
        f.acts.push_back(o.act);
        f.chgs.push_back(o.chg);
        f.out += o.out;
        if (o.act != Act::KEEP)
            break;
    }
    return f;
}

void fromproxy(World &w) {
    w.cs->address = Proxy;
    w.cs->connf = Connf::PROXYHDR;
}

std::string addrof(const Addr &a) {
    return std::to_string(a.family) + ":" + std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." +
           std::to_string(a.ip[2]) + "." + std::to_string(a.ip[3]) + ":" + std::to_string(a.port);
}

struct Case {
    const char *name;
    std::string in;
    std::vector<int> acts, chgs;
    std::string address; // afterwards
    uint32_t connf;
    std::string log;
    size_t players; // the world starts with one
};

const Case cases[] = {
    {"the header alone", V4hdr, {Act::KEEP}, {Chg::ADDRESSED}, "4:192.0.2.7:54321", Connf::RESET, "", 1},
    {"the header cut",
     V4hdr.substr(0, 20),
     {Act::WAIT},
     {Chg::NONE},
     "4:127.0.0.1:40000",
     Connf::PROXYHDR,
     "",
     1},
    {"header, then a join",
     V4hdr + Join,
     {Act::KEEP, Act::CLOSE},
     {Chg::ADDRESSED, Chg::NONE},
     "4:192.0.2.7:54321",
     Connf::DISCONNECTING,
     "[[[[[ Incoming Request: \n" + Join + "\n [Http request] " + Join,
     2},
    {"a health check: LOCAL, then /metrics",
     Local + "GET /metrics HTTP/1.1\r\n\r\n",
     {Act::KEEP, Act::CLOSE},
     {Chg::ADDRESSED, Chg::NONE},
     "4:127.0.0.1:40000",
     Connf::DISCONNECTING,
     "[[[[[ Incoming Request: \nGET /metrics HTTP/1.1\r\n\r\n\nSending metrics\n",
     1},
    {"the proxy without a header",
     Join,
     {Act::DROP},
     {Chg::NONE},
     "4:127.0.0.1:40000",
     Connf::FAILED,
     "Bad PROXY header from the proxy\n",
     1},
    {"two headers: the second is a bad request",
     V4hdr + V4hdr,
     {Act::KEEP, Act::DROP},
     {Chg::ADDRESSED, Chg::NONE},
     "4:192.0.2.7:54321",
     Connf::FAILED,
     "[[[[[ Incoming Request: \n\r\n\r\n\nWrong greeting message\n",
     1},
};

} // namespace

TEST(onproxy, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fromproxy(w);
        Exact in(c.in);
        Fed f = feed(w, in.view());
        EXPECT_EQ(f.acts, c.acts);
        EXPECT_EQ(f.chgs, c.chgs);
        EXPECT_EQ(addrof(w.cs->address), c.address);
        EXPECT_EQ(w.cs->connf, c.connf);
        EXPECT_EQ(w.log.str(), c.log);
        EXPECT_EQ(w.sest.players.size(), c.players);
        bool bad = c.log.starts_with("Bad PROXY");
        EXPECT_EQ(w.sest.stats.refused["bad_proxy_header"], bad ? 1u : 0u);
    }
}

// However TCP cuts the header and the request, the proxied connection ends the same.
TEST(onproxy, cutateverybyte) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World whole;
        fromproxy(whole);
        Fed all = feed(whole, c.in);
        for (size_t k = 1; k < c.in.size(); ++k) {
            World w;
            fromproxy(w);
            std::string pending = c.in.substr(0, k);
            Fed a = feed(w, Exact(pending).view());
            pending.erase(0, a.used);
            std::string out = a.out;
            if (a.acts.back() == Act::WAIT || a.acts.back() == Act::KEEP) {
                pending += c.in.substr(k);
                out += feed(w, Exact(pending).view()).out;
            }
            EXPECT_EQ(out, all.out) << "cut at " << k;
            EXPECT_EQ(addrof(w.cs->address), addrof(whole.cs->address)) << "cut at " << k;
            EXPECT_EQ(w.cs->connf, whole.cs->connf) << "cut at " << k;
            // The log is not compared: a join is decided on its first bytes, so its logged text
            // is as long as the read that decided it, with or without a proxy.
        }
    }
}

// From anyone but a configured proxy a PROXY header is a wrong greeting, and the address it
// carries is never taken, however the bytes arrive.
TEST(onproxy, fromanyoneelseisawronggreeting) {
    const Addr peer{4, 5555, {198, 51, 100, 9}};
    for (const std::string &in : {V4hdr + Join, Local + Join}) {
        World w;
        w.cs->address = peer;
        Fed f = feed(w, Exact(in).view());
        EXPECT_EQ(f.acts, std::vector<int>{Act::DROP});
        EXPECT_EQ(w.log.str(), "[[[[[ Incoming Request: \n\r\n\r\n\nWrong greeting message\n");
        EXPECT_EQ(w.sest.stats.refused["wrong_greeting"], 1u);
        EXPECT_EQ(w.sest.players.size(), 1u);
        for (size_t k = 0; k < in.size(); ++k) {
            World cut;
            cut.cs->address = peer;
            Fed p = feed(cut, Exact(std::string_view(in).substr(0, k)).view());
            EXPECT_TRUE(p.acts.empty() || p.acts.back() == Act::WAIT || p.acts.back() == Act::DROP)
                << "cut at " << k;
            EXPECT_EQ(addrof(cut.cs->address), addrof(peer)) << "cut at " << k;
            EXPECT_EQ(cut.sest.players.size(), 1u) << "cut at " << k;
        }
    }
}

// A quiet log keeps a session's events and leaves out its steering, which comes with every key.
TEST(quietlog, leavesoutsteeringkeepsevents) {
    struct Case {
        const char *name;
        std::string in;
        std::string loud, quiet; // the log without and with quietlog
    };
    const Case cases[] = {
        {"a steering command", hex("81 81 00 00 00 00 72"),
         "[[[[[ Incoming Request: \n" + hex("81 81") +
             "\nread 7 bytes: 81 81 0 0 0 0 72  inbytes[0] = 81\nr\n",
         ""},
        {"a ping", hex("89 80 00 00 00 00"),
         "[[[[[ Incoming Request: \n" + hex("89 80") +
             "\nread 6 bytes: 89 80 0 0 0 0  inbytes[0] = 89\nPing received. Sending pong.\n",
         "[[[[[ Incoming Request: \n" + hex("89 80") +
             "\nread 6 bytes: 89 80 0 0 0 0  inbytes[0] = 89\nPing received. Sending pong.\n"},
        {"a close", hex("88 82 00 00 00 00 03 e8"),
         "[[[[[ Incoming Request: \n" + hex("88 82") +
             "\nread 8 bytes: 88 82 0 0 0 0 3 e8  inbytes[0] = 88\nClose received. Closing.\n",
         "[[[[[ Incoming Request: \n" + hex("88 82") +
             "\nread 8 bytes: 88 82 0 0 0 0 3 e8  inbytes[0] = 88\nClose received. Closing.\n"},
    };
    for (const Case &c : cases) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ", loud"));
            World w;
            w.sest.quietlog = quiet;
            ASSERT_EQ(w.request(World::upgrade(w.pid)).act, Act::KEEP);
            w.log.str("");
            Outcome o = onframes(w.sest, *w.cs, Exact(c.in).view(), {}, w.log);
            EXPECT_EQ(w.log.str(), quiet ? c.quiet : c.loud);
            EXPECT_EQ(o.used, c.in.size());
            if (c.in[0] == '\x81') {
                EXPECT_EQ(w.player().vel.x, 300); // steering is applied all the same
            }
        }
    }
}
