#include <gtest/gtest.h>

#include "hex.h"
#include "roomdata.h"
#include "snapshot.h"
#include "world.h"

// clang-format off
// One 2x2 room and two players: 0x00010102 joined and never played, 0x00020103 played and has a
// session at the time of writing, so it comes after the idle one.
static const std::string Fixture = hex(
    "4d 41 5a 45 53 54 41 54"   // magic
    "01 00 00 00"               // version 1
    "52 00 00 00 00 00 00 00"   // 82 payload bytes
    "01 00 00 00"               // one room
    "04 03 02 01  02 00 00 00"  // rid 0x01020304, width 2
    "13 09 04 04"               // its cells
    "01 00 00 00  04 03 02 01"  // a campaign of that room
    "02 00 00 00 00 00 00 00"   // two players
    "02 01 01 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00"
    "03 01 02 00  04 03 02 01  dc 05 00 00  ec ff ff ff  2c 01 00 00  d4 fe ff ff  01"
    "35 3c e2 a9");             // CRC-32 of all the above
// clang-format on

static ServerState fixturestate() {
    ServerState sest;
    Room &room = sest.rooms[0x01020304];
    room = {0x01020304, {0x13, 0x09, 0x04, 0x04}, 2};
    sest.campaign.push_back(&room);
    Player &idle = sest.players[0x00010102];
    idle.pid = 0x00010102;
    sest.idle = {&idle, &idle};
    Player &bound = sest.players[0x00020103];
    bound.pid = 0x00020103;
    bound.prid = 0x01020304;
    bound.looped = true;
    bound.pos = {1500, -20};
    bound.vel = {300, -300};
    ConnState &cs = sest.connst[7];
    cs.cpid = bound.pid;
    cs.cplayer = &bound;
    bound.connst = &cs;
    return sest;
}

static std::string brief(const Player &p) {
    return std::to_string(p.pid) + " room " + std::to_string(p.prid) + " at " + std::to_string(p.pos.x) +
           "," + std::to_string(p.pos.y) + " going " + std::to_string(p.vel.x) + "," +
           std::to_string(p.vel.y) + (p.looped ? " looped" : "");
}

// The players of the idle list, oldest first, as brief() shows them.
static std::vector<std::string> idleorder(const ServerState &sest) {
    std::vector<std::string> out;
    const Player *prev = nullptr;
    for (const Player *p = sest.idle.ifirst; p; prev = p, p = p->pidlenext) {
        EXPECT_EQ(p->pidleprev, prev);
        EXPECT_EQ(p->connst, nullptr);
        out.push_back(brief(*p));
    }
    EXPECT_EQ(sest.idle.ilast, prev);
    return out;
}

TEST(crc32of, knownvalues) {
    EXPECT_EQ(crc32of(""), 0u);
    EXPECT_EQ(crc32of("123456789"), 0xCBF43926u); // the check value every CRC-32 catalogue gives
    EXPECT_EQ(crc32of("6789", crc32of("12345")), 0xCBF43926u);
}

TEST(encodestate, bytes) {
    EXPECT_EQ(encodestate(fixturestate()), Fixture);
}

TEST(decodestate, fixture) {
    ServerState sest;
    ASSERT_EQ(decodestate(Fixture, sest), "");
    ASSERT_EQ(sest.campaign.size(), 1u);
    EXPECT_EQ(sest.campaign[0], &sest.rooms.at(0x01020304));
    EXPECT_EQ(sest.campaign[0]->rmaze, (std::vector<uint8_t>{0x13, 0x09, 0x04, 0x04}));
    EXPECT_EQ(sest.campaign[0]->rwidth, 2u);
    EXPECT_EQ(idleorder(sest),
              (std::vector<std::string>{"65794 room 0 at 0,0 going 0,0",
                                        "131331 room 16909060 at 1500,-20 going 300,-300 looped"}));
    EXPECT_EQ(encodestate(sest), Fixture);
}

// A server that has run for a while: joins, sessions that came and went, moves. After a load
// every player is where it was, the ones without a session first in their order, then the ones
// that had one, and a session's player sees the same view.
TEST(decodestate, roundtrip) {
    World w;
    std::vector<uint32_t> pids{w.pid};
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u})
        pids.push_back(mkplayer(w.sest, n, w.rng));
    std::vector<std::string> want;
    for (size_t i : {4, 1, 3}) { // sessions in this order; 1 ends its own before the write
        ConnState &cs = w.sest.connst[10 + i];
        ASSERT_EQ(onrequest(w.sest, cs, World::upgrade(pids[i]), w.rng, w.log).chg, Chg::BOUND);
        Player &p = w.sest.players.at(pids[i]);
        p.pos = {static_cast<int32_t>(1000 * i + 1), 4321};
        applycmd(p, i == 3 ? 'd' : 'r');
        p.looped = i == 4;
    }
    unbind(w.sest, w.sest.connst[11], {});
    for (const Player *p = w.sest.idle.ifirst; p; p = p->pidlenext)
        want.push_back(brief(*p));
    for (size_t i : {3, 4}) // in the order their connections came
        want.push_back(brief(w.sest.players.at(pids[i])));
    std::string bytes = encodestate(w.sest);

    ServerState back;
    ASSERT_EQ(decodestate(bytes, back), "");
    EXPECT_EQ(idleorder(back), want);
    EXPECT_EQ(back.players.size(), pids.size());
    ASSERT_EQ(back.campaign.size(), 1u);
    EXPECT_EQ(back.campaign[0]->rid, w.sest.campaign[0]->rid);
    EXPECT_EQ(back.campaign[0]->rmaze, w.sest.campaign[0]->rmaze);
    for (size_t i : {1, 3, 4})
        EXPECT_EQ(roomdata(*back.campaign[0], back.players.at(pids[i])),
                  roomdata(*w.sest.campaign[0], w.sest.players.at(pids[i])));
    EXPECT_EQ(encodestate(back), bytes); // nothing lost or reordered on the way back
}

// Any damage is refused with its reason, and the state it was to fill stays as it was.
TEST(decodestate, refused) {
    // The fixture with its payload edited and its checksum made right again: damage that only a
    // faulty writer could make.
    auto resealed = [](size_t at, std::string_view bytes) {
        std::string s = Fixture;
        s.replace(at, bytes.size(), bytes);
        std::string body = s.substr(0, s.size() - 4);
        uint32_t crc = crc32of(body);
        for (int k = 0; k < 4; ++k)
            body += static_cast<char>(crc >> 8 * k);
        return body;
    };
    std::string flipped = Fixture;
    flipped[60] ^= 0x10;
    struct Case {
        const char *name;
        std::string in;
        std::string why;
    };
    const Case cases[] = {
        {"empty", "", "empty file"},
        {"cut in the magic", Fixture.substr(0, 5), "cut short at 5 bytes, in the header"},
        {"cut in the header", Fixture.substr(0, 15), "cut short at 15 bytes, in the header"},
        {"cut in the rooms", Fixture.substr(0, 30), "cut short at 30 bytes, of 106"},
        {"cut in the players", Fixture.substr(0, 80), "cut short at 80 bytes, of 106"},
        {"cut in the checksum", Fixture.substr(0, 104), "cut short at 104 bytes, of 106"},
        {"bytes after the end", Fixture + "x", "1 bytes after the end"},
        {"a flipped byte", flipped, "checksum mismatch: the file is damaged"},
        {"wrong magic", "MAZESTAU" + Fixture.substr(8), "not a state file of this server (wrong magic)"},
        {"someone else's file", "{\"players\": []}\n", "not a state file of this server (wrong magic)"},
        {"unknown version", "MAZESTAT" + hex("02 00 00 00") + Fixture.substr(12),
         "format version 2, and this build reads version 1 only"},
        {"a cell byte past 31", resealed(32, hex("20")),
         "damaged contents: room 16909060 has a cell byte of 32"},
        {"no campaign", resealed(36, hex("00")), "damaged contents: a campaign of 0 rooms"},
        {"a campaign room missing", resealed(40, hex("05")),
         "damaged contents: campaign room 16909061 is not among the rooms"},
        {"the same player twice", resealed(77, hex("02 01 01 00")), "damaged contents: player 65794 twice"},
        {"player 0", resealed(52, hex("00 00 00 00")), "damaged contents: player 0 in room 0 with looped 0"},
        {"a player in no room", resealed(81, hex("05")),
         "damaged contents: player 131331 in room 16909061 with looped 1"},
        {"more players than bytes", resealed(44, hex("03")), "damaged contents: cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerState sest;
        Exact in(c.in);
        EXPECT_EQ(decodestate(in.view(), sest), c.why);
        EXPECT_TRUE(sest.rooms.empty() && sest.players.empty() && sest.campaign.empty() && !sest.idle.ifirst);
        // What the head alone can tell, it tells the same way, so a loader that reads no further
        // refuses with the reason a whole read would give.
        bool past = c.why.starts_with("checksum") || c.why.starts_with("damaged");
        Exact head(c.in.substr(0, StateHeadBytes));
        EXPECT_EQ(judgehead(head.view(), c.in.size()), past ? "" : c.why);
    }
    // Wherever the file is cut and whichever byte is hit, it is refused, never half-read.
    for (size_t k = 0; k < Fixture.size(); ++k) {
        SCOPED_TRACE("at byte " + std::to_string(k));
        ServerState sest;
        Exact cut(Fixture.substr(0, k));
        EXPECT_NE(decodestate(cut.view(), sest), "");
        for (int bit = 0; bit < 8; ++bit) {
            std::string hit = Fixture;
            hit[k] ^= static_cast<char>(1 << bit);
            EXPECT_NE(decodestate(hit, sest), "");
        }
        EXPECT_TRUE(sest.players.empty());
    }
}

// Files far bigger than their head says, or heads that announce far more than the file holds,
// are refused from the head and the size alone: nothing of their length is read or allocated.
TEST(judgehead, sizes) {
    auto announcing = [](uint64_t len) {
        std::string s = Fixture.substr(0, StateHeadBytes);
        for (int k = 0; k < 8; ++k)
            s[12 + k] = static_cast<char>(len >> 8 * k);
        return s;
    };
    const uint64_t big = uint64_t{3} << 30;
    struct Case {
        const char *name;
        std::string head;
        uint64_t size;
        std::string why;
    };
    const Case cases[] = {
        {"the fixture", Fixture.substr(0, StateHeadBytes), Fixture.size(), ""},
        {"3 GiB of zeros", std::string(StateHeadBytes, '\0'), big,
         "not a state file of this server (wrong magic)"},
        {"the fixture's head on 3 GiB", Fixture.substr(0, StateHeadBytes), big,
         std::to_string(big - Fixture.size()) + " bytes after the end"},
        {"3 GiB announced and there", announcing(big - 24), big, ""},
        {"3 GiB announced, 106 bytes there", announcing(big - 24), 106,
         "cut short at 106 bytes, of " + std::to_string(big)},
        {"the bound", announcing(MaxStateBytes - 24), MaxStateBytes, ""},
        {"past the bound", announcing(MaxStateBytes - 23), MaxStateBytes + 1,
         "a payload of " + std::to_string(MaxStateBytes - 23) +
             " bytes, beyond any state file of this server"},
        {"the most a head can say", announcing(UINT64_MAX), 106,
         "a payload of 18446744073709551615 bytes, beyond any state file of this server"},
        {"a file that shrank under the reader", Fixture.substr(0, 12), 106,
         "cut short at 12 bytes, in the header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exact head(c.head);
        EXPECT_EQ(judgehead(head.view(), c.size), c.why);
    }
}

// A store smaller than the file gives up the players a join at the bound would, oldest idle first.
TEST(trimplayers, oldestidlefirst) {
    struct Case {
        uint64_t maxplayers;
        uint64_t gone;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {5, 0, {"65794 room 0 at 0,0 going 0,0", "131331 room 16909060 at 1500,-20 going 300,-300 looped"}},
        {2, 0, {"65794 room 0 at 0,0 going 0,0", "131331 room 16909060 at 1500,-20 going 300,-300 looped"}},
        {1, 1, {"131331 room 16909060 at 1500,-20 going 300,-300 looped"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxplayers);
        ServerState sest;
        sest.maxplayers = c.maxplayers;
        ASSERT_EQ(decodestate(Fixture, sest), "");
        EXPECT_EQ(trimplayers(sest), c.gone);
        EXPECT_EQ(sest.stats.evictions, c.gone);
        EXPECT_EQ(idleorder(sest), c.left);
        EXPECT_EQ(sest.players.size(), c.left.size());
    }
}

// A worker takes from each state file the players it plays that no newer file gave it, after the
// ones it has, in the file's order.
TEST(takeplayers, ownedandnotyetknown) {
    struct Case {
        uint32_t workers, self;
        bool known; // `into` holds a newer 131331 already
        uint64_t taken;
        std::vector<std::string> idle;
    };
    const std::string fresh = "131331 room 16909060 at 9000,9000 going 0,0";
    const Case cases[] = {
        {2, 0, false, 1, {"65794 room 0 at 0,0 going 0,0"}},
        {2, 1, false, 1, {"131331 room 16909060 at 1500,-20 going 300,-300 looped"}},
        {2, 1, true, 0, {fresh}},
        {3, 2, false, 0, {}},
        {1, 0, true, 1, {fresh, "65794 room 0 at 0,0 going 0,0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.self << " of " << c.workers << (c.known ? ", known" : ""));
        ServerState from, into;
        ASSERT_EQ(decodestate(Fixture, from), "");
        ASSERT_EQ(decodestate(Fixture, into), "");
        into.players.clear();
        into.idle = {};
        if (c.known) {
            Player &p = into.players[131331];
            p.pid = 131331;
            p.prid = 16909060;
            p.pos = {9000, 9000};
            into.idle = {&p, &p};
        }
        EXPECT_EQ(takeplayers(into, from, c.workers, c.self), c.taken);
        EXPECT_EQ(idleorder(into), c.idle);
    }
}
