#include "roomdata.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "consts.h"

void applycmd(Player &player, uint8_t c) {
    switch (c) {
    case 'u':
        player.vel.y = Speed;
        break;
    case 'd':
        player.vel.y = -Speed;
        break;
    case 'r':
        player.vel.x = Speed;
        break;
    case 'l':
        player.vel.x = -Speed;
        break;
    case 'U':
    case 'D':
        player.vel.y = 0;
        break;
    case 'L':
    case 'R':
        player.vel.x = 0;
        break;
    default:
        break;
    }
}

// A float outside int32's range has no defined conversion; a player can only get there by
// walking for months, so pinning it at the edge is as good as any answer and never UB.
static int32_t toint(float v) {
    constexpr float lo = -2147483648.0f;
    constexpr float hi = 2147483520.0f; // the largest float below 2^31
    if (!(v >= lo))
        return INT32_MIN;
    if (v > hi)
        return static_cast<int32_t>(hi);
    return static_cast<int32_t>(v);
}

void moveplayer(Player &player, double dt, std::ostream &log) {
    float x = static_cast<double>(static_cast<float>(player.pos.x)) +
              static_cast<double>(static_cast<float>(player.vel.x)) * dt;
    float y = static_cast<double>(static_cast<float>(player.pos.y)) +
              static_cast<double>(static_cast<float>(player.vel.y)) * dt;
    player.pos.x = toint(x);
    player.pos.y = toint(y);
    if (!log)
        return; // a quiet log takes nothing: the line is not even formatted
    // One write of a line formatted by hand: this runs for every player on every tick. to_chars
    // in general form with 6 digits gives the stream's default formatting, digit for digit.
    static constexpr std::string_view head = "Updating position ";
    char line[96]; // left uninitialised: zeroing it would cost more than formatting it
    char *p = std::copy(head.begin(), head.end(), line), *end = line + sizeof line;
    p = std::to_chars(p, end, dt, std::chars_format::general, 6).ptr;
    *p++ = ' ';
    p = std::to_chars(p, end, static_cast<double>(y), std::chars_format::general, 6).ptr;
    *p++ = '\n';
    log.write(line, p - line);
}

static void appendnum(std::string &s, long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

void roomdata(std::string &msg, const Room &room, const Player &player) {
    msg.clear();
    // Division truncates toward zero, so positions -999..999 all lie in column or row 0.
    int64_t px = player.pos.x / 1000;
    int64_t py = player.pos.y / 1000;
    int64_t w = room.rwidth;
    for (int j = -ViewRadius; j <= ViewRadius; ++j) {
        for (int i = -ViewRadius; i <= ViewRadius; ++i) {
            int64_t cx = px + i, cy = py + j;
            if (cx < 0 || cx >= w || cy < 0 || cy >= w)
                msg += ' ';
            else
                msg += static_cast<char>(room.rmaze[cx + cy * w] + 32);
        }
    }
    appendnum(msg, player.pos.x % 1000 + 3000);
    msg += ',';
    appendnum(msg, player.pos.y % 1000 + 3000);
    msg += ',';
    appendnum(msg, player.vel.x);
    msg += ',';
    appendnum(msg, player.vel.y);
    msg += ',';
    appendnum(msg, (player.pid >> 8) & 0xFF);
    msg += ',';
    appendnum(msg, player.pid & 0xFF);
    msg += ',';
    msg += player.looped ? '1' : '0';
    msg += ';';
}

std::string roomdata(const Room &room, const Player &player) {
    std::string msg;
    roomdata(msg, room, player);
    return msg;
}

void tickplayer(std::string &msg, Player &player, const Room &room, double dt, Rng &rng, std::ostream &log) {
    if (player.pos.x == 0 && player.pos.y == 0) {
        // (0, 0) doubles as "never placed": a fresh player lands anywhere in the room.
        std::uniform_int_distribution<int32_t> customdist(1, static_cast<int32_t>(room.rwidth * 1000 - 1));
        player.pos.x = customdist(rng.mtwister);
        player.pos.y = customdist(rng.mtwister);
    } else {
        moveplayer(player, dt, log);
    }
    roomdata(msg, room, player);
}
