#include "maze.h"

#include <algorithm>
#include <array>

Room *mkroom(ServerState &sest, uint32_t width, Rng &rng, std::ostream &log) {
    uint32_t room_id = rng.dist32(rng.mtwister);
    auto [it, fresh] = sest.rooms.try_emplace(room_id);
    if (!fresh) {
        log << "Error creating room\n";
        return nullptr;
    }
    Room &room = it->second;
    room.rid = room_id;
    room.rwidth = width;
    uint32_t ncells = width * width;
    room.rmaze.assign(ncells, 0); // 0 marks a cell not yet carved into
    std::vector<uint8_t> &maze = room.rmaze;

    std::uniform_int_distribution<uint32_t> customdist(0, ncells - 1);
    uint32_t cur = customdist(rng.mtwister);
    std::vector<uint32_t> stack{cur};
    std::array<uint8_t, 4> visitorder{Cellf::UP, Cellf::RIGHT, Cellf::DOWN, Cellf::LEFT};

    while (!stack.empty()) {
        // The order carries over between passes, reshuffled each time.
        std::shuffle(visitorder.begin(), visitorder.end(), rng.mtwister);
        bool visited = false;
        for (uint8_t dir : visitorder) {
            uint32_t next;
            uint8_t back;
            if (dir == Cellf::UP && cur + width < ncells) {
                next = cur + width, back = Cellf::DOWN;
            } else if (dir == Cellf::RIGHT && cur % width != width - 1) {
                next = cur + 1, back = Cellf::LEFT;
            } else if (dir == Cellf::DOWN && cur >= width) {
                next = cur - width, back = Cellf::UP;
            } else if (dir == Cellf::LEFT && cur % width != 0) {
                next = cur - 1, back = Cellf::RIGHT;
            } else {
                continue;
            }
            if (maze[next] != 0)
                continue;
            maze[cur] |= dir;
            maze[next] |= back;
            cur = next;
            stack.push_back(cur);
            visited = true;
            break;
        }
        if (!visited) {
            // A dead end: the first pop takes the current cell itself, later ones walk back.
            cur = stack.back();
            stack.pop_back();
        }
    }
    // The last cell popped is the bottom of the stack: where carving began.
    maze[cur] |= Cellf::ORIGIN;

    for (uint8_t cell : maze)
        log << unsigned(cell) << ' ';
    log << '\n';
    return &room;
}
