#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <vector>

#include "maze.h"

struct Side {
    uint8_t bit, back;
    int dx, dy;
};
static const Side sides[] = {{Cellf::UP, Cellf::DOWN, 0, 1},
                             {Cellf::RIGHT, Cellf::LEFT, 1, 0},
                             {Cellf::DOWN, Cellf::UP, 0, -1},
                             {Cellf::LEFT, Cellf::RIGHT, -1, 0}};

// A perfect maze: n*n - 1 passages, each on both sides, none through the border, all cells
// reachable from the origin, one origin, high bits clear.
static void expectperfect(const Room &room) {
    int64_t n = room.rwidth;
    ASSERT_EQ(room.rmaze.size(), size_t(n * n));
    int64_t passages = 0, origins = 0;
    int64_t origin = -1;
    for (int64_t y = 0; y < n; ++y) {
        for (int64_t x = 0; x < n; ++x) {
            uint8_t c = room.rmaze[x + y * n];
            ASSERT_EQ(c & 0xE0, 0) << "cell " << x << "," << y;
            if (c & Cellf::ORIGIN)
                ++origins, origin = x + y * n;
            passages += std::popcount(unsigned(c & 0x0F));
            for (const Side &s : sides) {
                if (!(c & s.bit))
                    continue;
                int64_t nx = x + s.dx, ny = y + s.dy;
                ASSERT_TRUE(nx >= 0 && nx < n && ny >= 0 && ny < n)
                    << "passage through the border at " << x << "," << y;
                ASSERT_TRUE(room.rmaze[nx + ny * n] & s.back) << "one-sided passage at " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(origins, 1);
    EXPECT_EQ(passages / 2, n * n - 1);

    std::vector<bool> seen(n * n);
    std::vector<int64_t> todo{origin};
    seen[origin] = true;
    int64_t reached = 1;
    while (!todo.empty()) {
        int64_t i = todo.back();
        todo.pop_back();
        for (const Side &s : sides) {
            if (!(room.rmaze[i] & s.bit))
                continue;
            int64_t j = i + s.dx + s.dy * n;
            if (!seen[j])
                seen[j] = true, ++reached, todo.push_back(j);
        }
    }
    EXPECT_EQ(reached, n * n);
}

TEST(mkroom, perfectmazes) {
    for (uint32_t width : {1u, 2u, 3u, 10u, 1000u}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " seed " << seed);
            ServerState sest;
            Rng rng{std::mt19937(seed)};
            std::ostringstream log;
            Room *room = mkroom(sest, width, rng, log);
            ASSERT_NE(room, nullptr);
            EXPECT_EQ(room, &sest.rooms.at(room->rid));
            EXPECT_NE(room->rid, 0u);
            EXPECT_EQ(room->rwidth, width);
            expectperfect(*room);
            if (width == 1) {
                EXPECT_EQ(room->rmaze[0], Cellf::ORIGIN);
            }
        }
    }
}

TEST(mkroom, dumpline) {
    ServerState sest;
    Rng rng{std::mt19937(7)};
    std::ostringstream log;
    Room *room = mkroom(sest, 10, rng, log);
    std::string expect;
    for (uint8_t c : room->rmaze)
        expect += std::to_string(c) + " ";
    EXPECT_EQ(log.str(), expect + "\n");
    EXPECT_EQ(std::count(expect.begin(), expect.end(), ' '), 100);
}

TEST(mkroom, takenidleavesroomalone) {
    ServerState sest;
    Rng rng{std::mt19937(5)};
    Rng again = rng; // the same engine state draws the same id
    std::ostringstream log;
    Room *first = mkroom(sest, 10, rng, log);
    std::vector<uint8_t> before = first->rmaze;
    std::ostringstream log2;
    EXPECT_EQ(mkroom(sest, 3, again, log2), nullptr);
    EXPECT_EQ(log2.str(), "Error creating room\n");
    EXPECT_EQ(first->rmaze, before);
    EXPECT_EQ(first->rwidth, 10u);
}
