#include <gtest/gtest.h>

#include <sstream>

#include "roomdata.h"

// Cell (x, y) holds 1 + x on even rows and 17 + x on odd rows, so every window shows where it
// was cut: even rows read !"#$%&'()* and odd rows 123456789: (cell + 32).
static Room striped() {
    Room room;
    room.rid = 1;
    room.rwidth = 10;
    room.rmaze.resize(100);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            room.rmaze[x + y * 10] = 1 + x + (y % 2) * 16;
    return room;
}

TEST(roomdata, windows) {
    struct Case {
        const char *name;
        Vec2 pos;
        std::string window; // seven rows, bottom row first
        std::string tail;
    };
    const Case cases[] = {
        {"corner (500, 500)",
         {500, 500},
         "       "
         "       "
         "       "
         "   !\"#$"
         "   1234"
         "   !\"#$"
         "   1234",
         "3500,3500,0,0,1,2,0;"},
        {"far corner (9999, 9999)",
         {9999, 9999},
         "'()*   "
         "789:   "
         "'()*   "
         "789:   "
         "       "
         "       "
         "       ",
         "3999,3999,0,0,1,2,0;"},
        {"negative x truncates to column 0",
         {-500, 1500},
         "       "
         "       "
         "   !\"#$"
         "   1234"
         "   !\"#$"
         "   1234"
         "   !\"#$",
         "2500,3500,0,0,1,2,0;"},
        {"walked out to (12000, 5000)",
         {12000, 5000},
         "*      "
         ":      "
         "*      "
         ":      "
         "*      "
         ":      "
         "*      ",
         "3000,3000,0,0,1,2,0;"},
    };
    Room room = striped();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        p.pid = 0xABCD0102;
        p.pos = c.pos;
        EXPECT_EQ(roomdata(room, p), c.window + c.tail);
    }
}

TEST(roomdata, tail) {
    Room room = striped();
    Player p;
    p.pid = (7u << 16) | 258;
    p.pos = {4500, 7250};
    p.vel = {300, 0};
    EXPECT_EQ(roomdata(room, p).substr(49), "3500,3250,300,0,1,2,0;");
    p.vel = {-300, -300};
    p.pos = {-999999, -2000000000};
    std::string msg = roomdata(room, p);
    EXPECT_EQ(msg.substr(49), "2001,3000,-300,-300,1,2,0;");
    EXPECT_EQ(msg.substr(0, 49), std::string(49, ' '));
    EXPECT_LE(msg.size(), 79u); // the longest tail still fits a one-byte frame length
}

TEST(moveplayer, steps) {
    struct Case {
        const char *name;
        double dt;
        int32_t y, vy, expect;
        const char *log;
    };
    const Case cases[] = {
        {"200 ms", 0.2, 4500, 300, 4560, "Updating position 0.2 4560\n"},
        {"201 ms up", 0.201, 4500, 300, 4560, "Updating position 0.201 4560.3\n"},
        {"201 ms from below zero", 0.201, -4500, 300, -4439, "Updating position 0.201 -4439.7\n"},
        {"down", 0.2, 4500, -300, 4440, "Updating position 0.2 4440\n"},
        {"standing still still logs", 0.2, 4500, 0, 4500, "Updating position 0.2 4500\n"},
        {"a late tick, six digits", 0.347, 1234567, 300, 1234671, "Updating position 0.347 1.23467e+06\n"},
        {"the clock went back", -0.015, 100, 300, 95, "Updating position -0.015 95.5\n"},
        {"pinned at the top of the range", 1e9, 2000000000, 300, 2147483520,
         "Updating position 1e+09 3.02e+11\n"},
        {"pinned at the bottom", 1e9, -2000000000, -300, INT32_MIN, "Updating position 1e+09 -3.02e+11\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Player p;
        p.pos = {c.y, c.y};
        p.vel = {c.vy, c.vy};
        std::ostringstream log;
        moveplayer(p, c.dt, log);
        EXPECT_EQ(p.pos.x, c.expect);
        EXPECT_EQ(p.pos.y, c.expect);
        EXPECT_EQ(log.str(), c.log);
    }
}

TEST(tickplayer, placesfirstthenmoves) {
    Room room = striped();
    Rng rng{std::mt19937(3)};
    Player p;
    p.vel = {300, 0};
    std::ostringstream log;
    std::string msg = "left over from the last player";
    tickplayer(msg, p, room, 0.2, rng, log);
    EXPECT_EQ(log.str(), ""); // placing is not a move
    EXPECT_EQ(msg, roomdata(room, p));
    EXPECT_GE(p.pos.x, 1);
    EXPECT_LE(p.pos.x, 9999);
    EXPECT_GE(p.pos.y, 1);
    EXPECT_LE(p.pos.y, 9999);
    Vec2 placed = p.pos;
    tickplayer(msg, p, room, 0.2, rng, log);
    EXPECT_EQ(p.pos.x, placed.x + 60);
    EXPECT_EQ(p.pos.y, placed.y);
    EXPECT_EQ(msg, roomdata(room, p));
}

TEST(applycmd, letters) {
    struct Case {
        char c;
        Vec2 before, after;
    };
    const Case cases[] = {
        {'u', {0, 0}, {0, 300}},          {'d', {0, 0}, {0, -300}},     {'r', {0, 0}, {300, 0}},
        {'l', {0, 0}, {-300, 0}},         {'U', {300, -300}, {300, 0}}, {'D', {300, 300}, {300, 0}},
        {'L', {-300, 300}, {0, 300}},     {'R', {300, 300}, {0, 300}},  {'x', {300, -300}, {300, -300}},
        {'\x81', {300, 300}, {300, 300}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        Player p;
        p.vel = c.before;
        applycmd(p, static_cast<uint8_t>(c.c));
        EXPECT_EQ(p.vel.x, c.after.x);
        EXPECT_EQ(p.vel.y, c.after.y);
    }
}
