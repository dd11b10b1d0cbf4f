#include <gtest/gtest.h>

#include <string>

#include "botcore.h"
#include "roomdata.h"

namespace {

// 49 window bytes, every one of 0x20..0x3F seen, then the tail.
std::string window() {
    std::string w;
    for (int i = 0; i < 49; ++i)
        w += static_cast<char>(0x20 + i % 32);
    return w;
}

int check(std::string_view payload, uint32_t num) {
    return checkroomdata(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), num);
}

// The number we joined with: the tail's id bytes are 1 and 2.
constexpr uint32_t Num = 0x0102;

struct Case {
    const char *name;
    std::string payload;
    int want; // -1 or the Ek kind of the first fault
    uint32_t num = Num;
};

const Case cases[] = {
    {"the shortest: 69 bytes", window() + "3500,3500,0,0,1,2,0;", -1},
    {"the longest: 79 bytes", window() + "3999,2001,-300,-300,255,255,1;", -1, 0xFFFF},
    {"speeds either way", window() + "3000,3999,300,-300,1,2,0;", -1},
    {"only the low 16 bits of our number", window() + "3500,3500,0,0,1,2,0;", -1, 0xABC0102},

    {"68 bytes: the tail cut", window() + "3500,3500,0,0,1,2,0", Ek::RDLENGTH},
    {"80 bytes: a byte after the longest", window() + "3999,2001,-300,-300,255,255,1;x", Ek::RDLENGTH,
     0xFFFF},
    {"empty", "", Ek::RDLENGTH},
    {"a well-formed tail after 48 window bytes", window().substr(1) + "3500,3500,0,0,1,2,0;", Ek::RDLENGTH},

    {"a window byte below 0x20", "\x1f" + window().substr(1) + "3500,3500,0,0,1,2,0;", Ek::RDWINDOW},
    {"a window byte above 0x3F", window().substr(0, 48) + "@" + "3500,3500,0,0,1,2,0;", Ek::RDWINDOW},

    {"not closed by ';'", window() + "3500,3500,0,0,1,2,0,", Ek::RDTAIL},
    {"a byte after the ';'", window() + "3500,3500,0,0,1,2,0;;", Ek::RDTAIL},
    {"six numbers", window() + "3500,3500,300,0,1,2;", Ek::RDTAIL},
    {"eight numbers", window() + "3500,3500,0,0,1,2,0,0;", Ek::RDTAIL},
    {"an empty number", window() + "3500,,3500,0,0,1,2,0;", Ek::RDTAIL},
    {"x below the window's cell", window() + "2000,3500,0,0,1,2,0;", Ek::RDTAIL},
    {"y above it", window() + "3500,4000,0,0,1,2,0;", Ek::RDTAIL},
    {"a negative position", window() + "-3500,3500,0,0,1,2,0;", Ek::RDTAIL},
    {"a speed off the scale", window() + "3500,3500,301,0,1,2,0;", Ek::RDTAIL},
    {"a vertical speed off the scale", window() + "3500,3500,0,-299,1,2,0;", Ek::RDTAIL},
    {"a sign on an id byte", window() + "3500,3500,0,0,-1,2,0;", Ek::RDTAIL},
    {"an id byte above 255", window() + "3500,3500,0,0,256,2,0;", Ek::RDTAIL},
    {"looped neither 0 nor 1", window() + "3500,3500,0,0,1,2,2;", Ek::RDTAIL},
    {"seven digits", window() + "3500,0003500,0,0,1,2,0;", Ek::RDTAIL},
    {"a space in the tail", window() + "3500, 3500,0,0,1,2,0;", Ek::RDTAIL},

    {"the high id byte not ours", window() + "3500,3500,0,0,2,2,0;", Ek::RDID},
    {"the low id byte not ours", window() + "3500,3500,0,0,1,3,0;", Ek::RDID},
    {"the id bytes swapped", window() + "3500,3500,0,0,2,1,0;", Ek::RDID},
};

TEST(checkroomdata, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.payload, c.num), c.want);
    }
}

// Whatever the server's own roomdata says, wherever the player stands, the bot takes it, and
// reads the velocity back.
TEST(checkroomdata, theserverspayloads) {
    Room room;
    room.rid = 1;
    room.rwidth = 10;
    room.rmaze.assign(100, 15); // every wall: the window's bytes reach up to 0x2F
    for (Vec2 pos : {Vec2{500, 500}, Vec2{9999, 9999}, Vec2{-500, 1500}, Vec2{12000, 5000}, Vec2{0, 0}})
        for (Vec2 vel : {Vec2{0, 0}, Vec2{300, -300}, Vec2{-300, 0}})
            for (uint32_t pid : {1u, 0x0102u, 0xFFFFu, 0x1FFFFu}) {
                Player p;
                p.pid = pid;
                p.pos = pos;
                p.vel = vel;
                std::string msg = roomdata(room, p);
                SCOPED_TRACE(msg);
                EXPECT_EQ(check(msg, pid), -1);
                EXPECT_EQ(check(msg, pid + 1), Ek::RDID);
                uint8_t got = 0xFF;
                checkroomdata(reinterpret_cast<const uint8_t *>(msg.data()), msg.size(), pid, &got);
                EXPECT_EQ(got, vstate(vel.x, vel.y));
            }
}

} // namespace
