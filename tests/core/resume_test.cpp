#include <gtest/gtest.h>

#include <sstream>

#include "frame.h"
#include "handshake.h"
#include "hex.h"
#include "metrics.h"
#include "session.h"
#include "world.h"

using std::chrono::milliseconds;

static const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";
static const std::string NewKey = "AAAAAAAAAAAAAAAAAAAAAA==";
static const TimePoint T0 = TimePoint{} + std::chrono::hours(1);
static const Addr There{4, 0, {192, 0, 2, 9}}; // where the newcomer comes from

// The address's failed-upgrade tokens, spent by counting them (against a number nobody plays, so
// only the address's own bucket decides).
static int tokensleft(Limits &lim, Source src, TimePoint t) {
    int n = 0;
    for (; mayupgrade(lim, src, t) && n < 100; ++n)
        upgradefailed(lim, src, uint16_t(0xFFFF - n), t);
    return n;
}

// The world's player plays on connection 1, placed and moving; connection 2 asks for the same
// player from elsewhere.
struct Resume : World {
    ConnState &old;
    ConnState &fresh;
    Resume() : old(sest.connst[1]), fresh(sest.connst[2]) {
        old.ckey = 1;
        fresh.ckey = 2;
        fresh.address = There;
        player().pos = {4500, 1200};
        player().vel = {0, -300};
        EXPECT_EQ(onrequest(sest, old, World::upgrade(pid, Key), rng, log, T0 - milliseconds(5000)).act,
                  Act::KEEP);
        log.str("");
    }
    Outcome ask(ConnState &cs, TimePoint t) {
        return oninput(sest, cs, World::upgrade(pid, NewKey), t, rng, log);
    }
};

// Held while the player's session is probed, the newcomer is decided by that session alone: a
// whole frame from it means it lives and the newcomer is refused with a close frame it can read;
// silence for ProbeMs means its peer is gone, and the newcomer plays the player where it stands.
TEST(resume, heldupgrade) {
    constexpr int NotAsked = -1;
    struct Case {
        const char *name;
        std::string oldsays; // what the session sends while the newcomer is held
        bool leaves;         // the newcomer disconnects first
        int after;           // ms after the hold when the newcomer is handed back (NotAsked: never)
        int act;             // what the newcomer is then told
        bool woken;          // the session's input hands the newcomer back at once
        bool resumed;        // the newcomer plays the player
        bool dead;           // the core ended the session for its silence
        bool charged;        // the newcomer's address lost a failed-upgrade token
    };
    const std::string pong = hex("8a 80 01 02 03 04");
    const Case cases[] = {
        {"the pong comes", pong, false, 30, Act::CLOSE, true, false, false, true},
        {"a command comes", hex("81 81 00 00 00 00 72"), false, 30, Act::CLOSE, true, false, false, true},
        {"answered, asked at the probe's end", pong, false, ProbeMs, Act::CLOSE, true, false, false, true},
        {"silent for the whole probe", "", false, ProbeMs, Act::KEEP, false, true, true, false},
        {"silent, asked again too soon", "", false, ProbeMs - 1, Act::HOLD, false, false, false, false},
        {"half a frame is no answer", pong.substr(0, 3), false, ProbeMs, Act::KEEP, false, true, true, false},
        {"the session closes meanwhile", hex("88 82 00 00 00 00 03 e8"), false, 30, Act::KEEP, true, true,
         false, false},
        {"the newcomer leaves", pong, true, NotAsked, NotAsked, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Resume w;
        Outcome h = w.ask(w.fresh, T0);
        ASSERT_EQ(h.act, Act::HOLD);
        EXPECT_EQ(h.used, 0u);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.probe, 1u) << "the session to ping";
        EXPECT_EQ(h.until, T0 + milliseconds(ProbeMs));
        EXPECT_EQ(w.player().connst, &w.old) << "holding changes nothing of the session";
        if (c.leaves) {
            EXPECT_EQ(unbind(w.sest, w.fresh, T0), 0u);
        }

        Outcome s = onframes(w.sest, w.old, Exact(c.oldsays).view(), T0 + milliseconds(10), w.log);
        EXPECT_EQ(s.wake, c.woken ? 2u : 0u);
        w.log.str("");
        if (c.after != NotAsked) {
            TimePoint t = T0 + milliseconds(c.after);
            Outcome o = w.ask(w.fresh, t);
            EXPECT_EQ(o.act, c.act);
            std::string taken = acceptreply(NewKey) + hex("88 0b 11 39") + "pid taken"; // 4409
            std::string play = acceptreply(NewKey) + hex("89 00");
            EXPECT_EQ(o.out, c.resumed ? play : c.act == Act::CLOSE ? taken : "");
            EXPECT_EQ(o.dead, c.dead ? 1u : 0u);
            if (c.act == Act::HOLD) {
                EXPECT_EQ(o.until, T0 + milliseconds(ProbeMs));
            } else {
                EXPECT_EQ(o.used, World::upgrade(w.pid, NewKey).size());
            }
            std::string said =
                c.dead ? "Resuming player " + std::to_string(w.pid) + ": its session went silent\n"
                : c.act == Act::CLOSE ? "Player with this pid already connected\n"
                                      : "";
            if (c.resumed)
                said += "Client key = '" + NewKey + "' \n\n";
            EXPECT_EQ(w.log.str(), said);
            EXPECT_EQ(w.sest.stats.refused["live_pid"], c.charged ? 1u : 0u);
            EXPECT_EQ(w.sest.stats.resumed, c.dead ? 1u : 0u);
            EXPECT_EQ(w.sest.stats.heldalive, c.act == Act::CLOSE ? 1u : 0u);
            std::string page = metricsreply(w.sest);
            EXPECT_NE(page.find("\nmazeserver_players_resumed_total " + std::to_string(c.dead) + "\n"),
                      std::string::npos);
            EXPECT_NE(page.find("\nmazeserver_held_upgrades_refused_total " +
                                std::to_string(c.act == Act::CLOSE) + "\n"),
                      std::string::npos);
            EXPECT_EQ(tokensleft(w.sest.lim, sourceof(There), t), c.charged ? 9 : 10);
        }
        EXPECT_EQ(w.player().connst, c.resumed ? &w.fresh : c.dead || c.act == Act::KEEP ? nullptr : &w.old);
        if (c.resumed) {
            EXPECT_EQ(w.fresh.cpid, w.pid);
            EXPECT_EQ(w.fresh.connf, Connf::WSREQUESTED | Connf::WSACCEPTED);
            EXPECT_EQ(w.old.cpid, 0u) << "the old session no longer plays";
        } else {
            EXPECT_EQ(w.old.cpid, w.pid) << "a live session is untouched";
            EXPECT_EQ(w.old.connf, Connf::WSREQUESTED | Connf::WSACCEPTED);
        }
        // The player is the one that played: where it stood, moving as it moved (only the
        // session's own command steers it).
        EXPECT_EQ(w.player().pos.x, 4500);
        EXPECT_EQ(w.player().pos.y, 1200);
        EXPECT_EQ(w.player().vel.x, c.oldsays == hex("81 81 00 00 00 00 72") ? 300 : 0);
        EXPECT_EQ(w.player().vel.y, -300);
        if (c.act != Act::HOLD) {
            EXPECT_EQ(w.player().pheld, nullptr) << "nobody waits on the player any more";
        }
    }
}

// One newcomer at a time is decided: a second one for the same player is refused at once, as a
// live session's would be, and the first is decided as if it had come alone.
TEST(resume, secondnewcomerwhileheld) {
    Resume w;
    ConnState &third = w.sest.connst[3];
    third.ckey = 3;
    third.address = Addr{4, 0, {198, 51, 100, 1}};
    ASSERT_EQ(w.ask(w.fresh, T0).act, Act::HOLD);
    Outcome o = w.ask(third, T0 + milliseconds(100));
    EXPECT_EQ(o.act, Act::CLOSE);
    EXPECT_EQ(o.out, acceptreply(NewKey) + hex("88 0b 11 39") + "pid taken");
    EXPECT_EQ(o.probe, 0u) << "the session is not pinged again";
    EXPECT_EQ(w.sest.stats.heldalive, 0u) << "refused without being held";
    EXPECT_EQ(tokensleft(w.sest.lim, sourceof(third.address), T0 + milliseconds(100)), 9);
    EXPECT_EQ(w.player().pheld, &w.fresh);

    o = w.ask(w.fresh, T0 + milliseconds(ProbeMs));
    EXPECT_EQ(o.act, Act::KEEP);
    EXPECT_EQ(o.dead, 1u);
    EXPECT_EQ(w.player().connst, &w.fresh);
    EXPECT_EQ(w.sest.stats.resumed, 1u);
    EXPECT_EQ(tokensleft(w.sest.lim, sourceof(There), T0 + milliseconds(ProbeMs)), 10);
}

// A held newcomer's player may be given up once its session has ended (a full store takes the
// player idle the longest): the newcomer then finds no player, as if its id were unknown.
TEST(resume, playergivenupwhileheld) {
    Resume w;
    ASSERT_EQ(w.ask(w.fresh, T0).act, Act::HOLD);
    EXPECT_EQ(unbind(w.sest, w.old, T0 + milliseconds(5)), 2u) << "the held upgrade is woken";
    ASSERT_TRUE(evictidle(w.sest, w.log));
    w.log.str("");
    Outcome o = w.ask(w.fresh, T0 + milliseconds(10));
    EXPECT_EQ(o.act, Act::DROP);
    EXPECT_EQ(w.log.str(), "Someone is messing with pid\n");
    EXPECT_TRUE(w.sest.players.empty());
}

// How long a held upgrade waits on a session, and what it then makes of it: what the session's
// answers and its peer's kernel say, with the time in the test's hands.
TEST(resume, probed) {
    constexpr int W = Probe::WAIT, D = Probe::DEAD, A = Probe::ALIVE;
    const int pmax = int(ProbeMaxMs), fresh = int(AckFreshMs), recheck = int(AckRecheckMs);
    struct Case {
        const char *name;
        std::vector<uint32_t> pongs; // the session's recent answers, ms
        int ackago;                  // ms before `at` the peer's kernel last acknowledged (-1: unknown)
        bool resending;              // the kernel is retransmitting to it
        int at;                      // ms after the hold began that the core asks
        int verdict;
        int until; // ms after the hold began
    };
    const Case cases[] = {
        {"no past, early", {}, -1, false, 0, W, int(ProbeMs)},
        {"no past, at the probe's end", {}, -1, false, int(ProbeMs), D, int(ProbeMs)},
        {"quick answers change nothing", {30, 80}, -1, false, int(ProbeMs), D, int(ProbeMs)},
        {"a slow answer stretches the wait", {30, 900}, -1, false, int(ProbeMs), W, 2700},
        {"stretched, then dead", {30, 900}, -1, false, 2700, D, 2700},
        {"stretched at most to ProbeSlowMs", {2500}, -1, false, 0, W, int(ProbeSlowMs)},
        {"only the last answers count", {900, 10, 10, 10, 10}, -1, false, int(ProbeMs), D, int(ProbeMs)},
        {"acknowledging: asked again soon", {}, 100, false, int(ProbeMs), W, int(ProbeMs) + recheck},
        {"acknowledging, near the bound", {}, 100, false, pmax - 100, W, pmax},
        {"acknowledging all, never answering: dead at the bound", {}, 100, false, pmax, D, pmax},
        {"retransmitting at the bound: alive", {}, 3000, true, pmax, A, pmax},
        {"acknowledgements stopped", {}, fresh, true, int(ProbeMs), D, int(ProbeMs)},
        {"acknowledgements stopped just now", {}, fresh - 1, true, 3000, W, 3000 + recheck},
        {"an acknowledgement since the hold began", {}, 3000, true, 4000, W, 4000 + recheck},
        {"one shortly before the hold", {}, fresh, true, fresh - 1, W, fresh - 1 + recheck},
        {"one long before the hold, gone stale",
         {},
         fresh,
         true,
         fresh - int(AckBeforeHoldMs) - 1,
         D,
         int(ProbeMs)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnState s;
        for (uint32_t ms : c.pongs)
            s.cpongms[s.cpongi++ % s.cpongms.size()] = ms;
        TimePoint at = T0 + milliseconds(c.at);
        if (c.ackago >= 0)
            s.cackat = at - milliseconds(c.ackago);
        s.clossy = c.resending;
        Probed p = probed(s, T0, at);
        EXPECT_EQ(p.verdict, c.verdict);
        EXPECT_EQ(p.until, T0 + milliseconds(c.until));
    }
}

// A session whose answers have been slow keeps its player from a stranger whose upgrade comes
// while its link is slow again: its answers are timed from the ping after its 101 and each probe.
TEST(resume, slowpastlongerwait) {
    Resume w;
    // The ping after the 101 went out at T0 - 5000; its pong took 900 ms.
    onframes(w.sest, w.old, hex("8a 80 01 02 03 04"), T0 - milliseconds(4100), w.log);
    EXPECT_EQ(w.old.cpongms[0], 900u);
    Outcome h = w.ask(w.fresh, T0);
    ASSERT_EQ(h.act, Act::HOLD);
    EXPECT_EQ(h.until, T0 + milliseconds(2700));
    EXPECT_EQ(w.ask(w.fresh, T0 + milliseconds(ProbeMs)).act, Act::HOLD) << "not dead at ProbeMs";
    Outcome s = onframes(w.sest, w.old, hex("8a 80 01 02 03 04"), T0 + milliseconds(2000), w.log);
    EXPECT_EQ(s.wake, 2u);
    EXPECT_EQ(w.old.cpongms[1], 2000u);
    EXPECT_EQ(w.ask(w.fresh, T0 + milliseconds(2000)).act, Act::CLOSE);
    EXPECT_EQ(w.player().connst, &w.old);
}

// A direct peer whose kernel acknowledged during the hold and is still being sent retransmissions
// at the bound is on a lossy link, not gone: the newcomer is refused as if it had answered.
TEST(resume, retransmittingkeepsitsplayer) {
    for (bool resending : {true, false}) {
        SCOPED_TRACE(resending ? "retransmitting" : "acknowledging everything");
        Resume w;
        ASSERT_EQ(w.ask(w.fresh, T0).act, Act::HOLD);
        w.old.cackat = T0 + milliseconds(ProbeMs);
        w.old.clossy = resending;
        Outcome o = w.ask(w.fresh, T0 + milliseconds(ProbeMs));
        EXPECT_EQ(o.act, Act::HOLD);
        EXPECT_EQ(o.until, T0 + milliseconds(ProbeMs + AckRecheckMs));
        o = w.ask(w.fresh, T0 + milliseconds(ProbeMaxMs));
        EXPECT_EQ(o.act, resending ? Act::CLOSE : Act::KEEP);
        EXPECT_EQ(w.player().connst, resending ? &w.old : &w.fresh);
        EXPECT_EQ(w.sest.stats.heldalive, resending ? 1u : 0u);
        EXPECT_EQ(w.sest.stats.resumed, resending ? 0u : 1u);
    }
}
