// Motion and the per-tick message over any position, velocity and time step, extremes included.
// Input, little-endian and zero-filled when short: pos.x, pos.y, vel.x, vel.y (int32 each),
// dt (double, finite only), pid (uint32), then flags: bit 0 looped, bits 1-2 the room.

#include <cmath>
#include <cstring>

#include "consts.h"
#include "fuzz.h"
#include "roomdata.h"

namespace {

// moveplayer pins a position past int32's range at the largest float below 2^31.
constexpr int32_t Top = 2147483520;
constexpr int Window = 49;
// The window, two 4-digit positions, two int32 velocities of up to 11 characters ("-2147483648"),
// two bytes of up to 3 digits, the flag, six commas and the semicolon.
constexpr size_t Shortest = Window + 4 + 4 + 1 + 1 + 1 + 1 + 1 + 7;
constexpr size_t Longest = Window + 4 + 4 + 11 + 11 + 3 + 3 + 1 + 7;
static_assert(Shortest == 69 && Longest == 93);

const Room &room(unsigned which) {
    static ServerState sest;
    static Rng rng{std::mt19937(5)};
    static std::ostringstream log;
    static const Room *rooms[] = {mkroom(sest, 10, rng, log), mkroom(sest, 1, rng, log),
                                  mkroom(sest, 40, rng, log), mkroom(sest, 7, rng, log)};
    return *rooms[which % std::size(rooms)];
}

// A decimal integer as to_chars writes it: an optional minus, no leading zeros.
bool number(std::string_view s, int64_t *v) {
    bool neg = s.starts_with('-');
    if (neg)
        s.remove_prefix(1);
    if (s.empty() || s.size() > 10 || (s[0] == '0' && s.size() > 1) ||
        s.find_first_not_of("0123456789") != s.npos)
        return false;
    *v = 0;
    for (char ch : s)
        *v = *v * 10 + (ch - '0');
    if (neg)
        *v = -*v;
    return !(neg && *v == 0);
}

void checkmsg(const std::string &msg, const Room &r, const Player &p) {
    need(msg.size() >= Shortest && msg.size() <= Longest, "a message outside what its fields can hold");
    int64_t px = p.pos.x / 1000, py = p.pos.y / 1000, w = r.rwidth;
    int64_t shown = 0;
    for (int k = 0; k < Window; ++k) {
        need(msg[k] >= 0x20 && msg[k] <= 0x3F, "a window byte outside 0x20..0x3F");
        shown += msg[k] != ' ';
    }
    // Every carved cell has a passage or the origin bit, so only cells outside the room show as spaces.
    auto overlap = [w](int64_t c) {
        return std::max<int64_t>(0,
                                 std::min(c + ViewRadius, w - 1) - std::max<int64_t>(c - ViewRadius, 0) + 1);
    };
    need(shown == overlap(px) * overlap(py),
         "the window shows another number of cells than the room has there");
    bool inside = px >= 0 && px < w && py >= 0 && py < w;
    char centre = inside ? static_cast<char>(r.rmaze[px + py * w] + 32) : ' ';
    need(msg[Window / 2] == centre, "the centre of the window is not the player's cell");

    std::string_view tail(msg);
    tail.remove_prefix(Window);
    need(tail.ends_with(';'), "a tail not ending in ';'");
    tail.remove_suffix(1);
    const int64_t want[] = {p.pos.x % 1000 + 3000, p.pos.y % 1000 + 3000, p.vel.x, p.vel.y,
                            (p.pid >> 8) & 0xFF,   p.pid & 0xFF,          p.looped};
    std::vector<std::string_view> fields;
    for (;;) {
        size_t comma = tail.find(',');
        fields.push_back(tail.substr(0, comma));
        if (comma == tail.npos)
            break;
        tail.remove_prefix(comma + 1);
    }
    need(fields.size() == std::size(want), "a tail without exactly seven numbers");
    for (size_t i = 0; i < fields.size(); ++i) {
        int64_t v;
        need(number(fields[i], &v), "a tail field that is not a number");
        need(v == want[i], "a tail field with the wrong value");
    }
}

// Within float's exact integers the step goes the way vel * dt points; in the game's range it
// lands within a cell-thousandth of the exact sum.
void checkstep(int32_t from, int32_t vel, double dt, int32_t to) {
    need(to <= Top, "a position past the pinned top");
    if (std::abs(static_cast<double>(from)) > 1 << 24)
        return;
    double d = static_cast<double>(static_cast<float>(vel)) * dt;
    need(d > 0 ? to >= from : d < 0 ? to <= from : to == from, "a step against its velocity");
    if (std::abs(static_cast<double>(from)) <= 1 << 20 && std::abs(d) <= 1 << 20)
        need(std::abs(to - (from + d)) < 1.0625, "a step far from vel * dt");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char raw[29] = {};
    std::memcpy(raw, data, std::min(size, sizeof raw));
    Player p;
    double dt;
    std::memcpy(&p.pos.x, raw, 4);
    std::memcpy(&p.pos.y, raw + 4, 4);
    std::memcpy(&p.vel.x, raw + 8, 4);
    std::memcpy(&p.vel.y, raw + 12, 4);
    std::memcpy(&dt, raw + 16, 8);
    std::memcpy(&p.pid, raw + 24, 4);
    p.looped = raw[28] & 1;
    const Room &r = room(raw[28] >> 1 & 3);
    if (!std::isfinite(dt))
        return 0; // the adapter's dt comes from a monotonic clock: never NaN or infinite

    checkmsg(roomdata(r, p), r, p);

    Player moved = p;
    std::ostringstream log;
    moveplayer(moved, dt, log);
    checkstep(p.pos.x, p.vel.x, dt, moved.pos.x);
    checkstep(p.pos.y, p.vel.y, dt, moved.pos.y);
    checkmsg(roomdata(r, moved), r, moved);

    // The velocities commands can make: the message is then 69..79 bytes, as clients expect.
    Rng rng{std::mt19937(7)}; // fresh per input, so a saved input replays the same placement
    constexpr int32_t vels[] = {-300, 0, 300};
    Player t = p;
    t.vel = {vels[static_cast<uint32_t>(p.vel.x) % 3], vels[static_cast<uint32_t>(p.vel.y) % 3]};
    bool fresh = t.pos.x == 0 && t.pos.y == 0;
    std::string msg;
    tickplayer(msg, t, r, dt, rng, log);
    need(msg.size() >= 69 && msg.size() <= 79, "a playable message outside 69..79 bytes");
    if (fresh)
        need(t.pos.x >= 1 && t.pos.y >= 1 && t.pos.x < int64_t(r.rwidth) * 1000 &&
                 t.pos.y < int64_t(r.rwidth) * 1000,
             "a fresh player placed outside the room");
    need(msg == roomdata(r, t), "tickplayer's message is not the roomdata of where it left the player");
    checkmsg(msg, r, t);
    return 0;
}
