#include "snapshot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>

#include "session.h"

static const std::array<uint32_t, 256> crctable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

uint32_t crc32of(std::string_view bytes, uint32_t crc) {
    crc = ~crc;
    for (unsigned char b : bytes)
        crc = crctable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Head: magic, version, payload length. Tail: the checksum.
static constexpr size_t HeadBytes = StateHeadBytes, TailBytes = 4;

static char *put32(char *p, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        *p++ = static_cast<char>(v >> 8 * k);
    return p;
}

static char *put64(char *p, uint64_t v) {
    p = put32(p, static_cast<uint32_t>(v));
    return put32(p, static_cast<uint32_t>(v >> 32));
}

static char *putplayer(char *p, const Player &pl) {
    p = put32(p, pl.pid);
    p = put32(p, pl.prid);
    for (int32_t v : {pl.pos.x, pl.pos.y, pl.vel.x, pl.vel.y})
        p = put32(p, static_cast<uint32_t>(v));
    *p++ = pl.looped ? 1 : 0;
    return p;
}

std::string encodestate(const ServerState &sest) {
    size_t size =
        HeadBytes + 4 + 4 + 4 * sest.campaign.size() + 8 + StatePlayerBytes * sest.players.size() + TailBytes;
    for (const auto &[rid, room] : sest.rooms)
        size += 8 + room.rmaze.size();
    // Sized once and written through a pointer: at a million players a push per field would be
    // most of the time this takes.
    std::string out(size, '\0');
    char *p = out.data();
    p = std::copy(StateMagic.begin(), StateMagic.end(), p);
    p = put32(p, StateVersion);
    p += 8; // the payload's length, once known
    p = put32(p, static_cast<uint32_t>(sest.rooms.size()));
    for (const auto &[rid, room] : sest.rooms) {
        p = put32(p, rid);
        p = put32(p, room.rwidth);
        p = std::copy(room.rmaze.begin(), room.rmaze.end(), p);
    }
    p = put32(p, static_cast<uint32_t>(sest.campaign.size()));
    for (const Room *room : sest.campaign)
        p = put32(p, room->rid);
    // The count is written last: the players come from two lists, and only what was written counts.
    char *count = p;
    p += 8;
    uint64_t n = 0;
    for (const Player *pl = sest.idle.ifirst; pl && n < sest.players.size(); pl = pl->pidlenext, ++n)
        p = putplayer(p, *pl);
    for (auto it = sest.connst.begin(); it != sest.connst.end() && n < sest.players.size(); ++it)
        if (it->second.cpid != 0)
            p = putplayer(p, *it->second.cplayer), ++n;
    put64(count, n);
    size = p - out.data() + TailBytes;
    out.resize(size);
    put64(out.data() + StateMagic.size() + 4, size - HeadBytes - TailBytes);
    put32(out.data() + size - TailBytes, crc32of(std::string_view(out).substr(0, size - TailBytes)));
    return out;
}

// Reads the payload front to back; every read checks what is left, so a count that promises
// more than the bytes hold is refused before anything is allocated for it.
struct Reader {
    std::string_view in;
    bool ok = true;
    uint32_t u32() {
        if (in.size() < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k)
            v = v << 8 | static_cast<uint8_t>(in[k]);
        in.remove_prefix(4);
        return v;
    }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | uint64_t{u32()} << 32;
    }
};

static std::string payload(std::string_view in, std::map<uint32_t, Room> &rooms,
                           std::vector<uint32_t> &campaign, std::map<uint32_t, Player> &players,
                           std::vector<Player *> &order) {
    Reader r{in};
    uint32_t nrooms = r.u32();
    for (uint32_t i = 0; r.ok && i < nrooms; ++i) {
        uint32_t rid = r.u32(), width = r.u32();
        if (!r.ok)
            break;
        // mkroom's bounds: a wider room's cell count would not fit its arithmetic.
        if (rid == 0 || width == 0 || width > 65535)
            return "room " + std::to_string(rid) + " of width " + std::to_string(width);
        uint64_t cells = uint64_t{width} * width;
        if (r.in.size() < cells)
            return "cut short";
        auto [it, fresh] = rooms.try_emplace(rid);
        if (!fresh)
            return "room " + std::to_string(rid) + " twice";
        it->second.rid = rid;
        it->second.rwidth = width;
        it->second.rmaze.assign(r.in.begin(), r.in.begin() + cells);
        for (uint8_t c : it->second.rmaze)
            if (c > 31) // every bit of a cell byte is below 32, which the view adds to each
                return "room " + std::to_string(rid) + " has a cell byte of " + std::to_string(c);
        r.in.remove_prefix(cells);
    }
    uint32_t ncampaign = r.u32();
    if (r.ok && (ncampaign == 0 || ncampaign > rooms.size()))
        return "a campaign of " + std::to_string(ncampaign) + " rooms";
    for (uint32_t i = 0; r.ok && i < ncampaign; ++i) {
        uint32_t rid = r.u32();
        if (r.ok && !rooms.count(rid))
            return "campaign room " + std::to_string(rid) + " is not among the rooms";
        campaign.push_back(rid);
    }
    uint64_t nplayers = r.u64();
    if (!r.ok || r.in.size() / StatePlayerBytes < nplayers)
        return "cut short";
    std::vector<Player> recs(nplayers);
    for (Player &pl : recs) {
        pl.pid = r.u32();
        pl.prid = r.u32();
        pl.pos.x = static_cast<int32_t>(r.u32());
        pl.pos.y = static_cast<int32_t>(r.u32());
        pl.vel.x = static_cast<int32_t>(r.u32());
        pl.vel.y = static_cast<int32_t>(r.u32());
        uint8_t looped = static_cast<uint8_t>(r.in[0]);
        r.in.remove_prefix(1);
        // 0 means "no player" to a connection, and a session's room must exist for its view.
        if (pl.pid == 0 || looped > 1 || (pl.prid != 0 && !rooms.count(pl.prid)))
            return "player " + std::to_string(pl.pid) + " in room " + std::to_string(pl.prid) +
                   " with looped " + std::to_string(looped);
        pl.looped = looped;
    }
    if (!r.ok)
        return "cut short";
    if (!r.in.empty())
        return std::to_string(r.in.size()) + " bytes after the players";
    // Inserted in id order, each at the end: a million inserts in file order would each walk the
    // tree from its root, a cache miss a level, and took seconds.
    std::vector<uint32_t> byid(nplayers);
    for (uint32_t i = 0; i < nplayers; ++i)
        byid[i] = i;
    std::sort(byid.begin(), byid.end(), [&](uint32_t a, uint32_t b) { return recs[a].pid < recs[b].pid; });
    order.assign(nplayers, nullptr);
    for (uint32_t i : byid) {
        if (!players.empty() && std::prev(players.end())->first == recs[i].pid)
            return "player " + std::to_string(recs[i].pid) + " twice";
        order[i] = &players.emplace_hint(players.end(), recs[i].pid, recs[i])->second;
    }
    return "";
}

std::string judgehead(std::string_view head, uint64_t size) {
    if (size == 0)
        return "empty file";
    if (head.substr(0, StateMagic.size()) != StateMagic.substr(0, head.size()))
        return "not a state file of this server (wrong magic)";
    // The head's own length, not `size`: a file that shrank under the reader has what it has.
    if (head.size() < HeadBytes)
        return "cut short at " + std::to_string(head.size()) + " bytes, in the header";
    Reader r{head.substr(StateMagic.size(), 12)};
    uint32_t version = r.u32();
    uint64_t len = r.u64();
    if (version != StateVersion)
        return "format version " + std::to_string(version) + ", and this build reads version " +
               std::to_string(StateVersion) + " only";
    if (len > MaxStateBytes - HeadBytes - TailBytes)
        return "a payload of " + std::to_string(len) + " bytes, beyond any state file of this server";
    if (size < HeadBytes + TailBytes + len)
        return "cut short at " + std::to_string(size) + " bytes, of " +
               std::to_string(len + HeadBytes + TailBytes);
    if (uint64_t extra = size - HeadBytes - TailBytes - len; extra != 0)
        return std::to_string(extra) + " bytes after the end";
    return "";
}

std::string decodestate(std::string_view in, ServerState &sest) {
    if (std::string why = judgehead(in.substr(0, HeadBytes), in.size()); !why.empty())
        return why;
    uint64_t len = in.size() - HeadBytes - TailBytes;
    Reader tail{in.substr(in.size() - TailBytes)};
    uint32_t crc = tail.u32(), want = crc32of(in.substr(0, in.size() - TailBytes));
    if (crc != want)
        return "checksum mismatch: the file is damaged";
    std::map<uint32_t, Room> rooms;
    std::vector<uint32_t> campaign;
    std::vector<Player *> order;
    std::map<uint32_t, Player> players;
    if (std::string why = payload(in.substr(HeadBytes, len), rooms, campaign, players, order); !why.empty())
        return "damaged contents: " + why;
    // Map nodes keep their addresses through the move, so the pointers made below stay good.
    sest.rooms = std::move(rooms);
    sest.players = std::move(players);
    sest.campaign.clear();
    for (uint32_t rid : campaign)
        sest.campaign.push_back(&sest.rooms.at(rid));
    Player *prev = nullptr;
    sest.idle = {};
    for (Player *pl : order) {
        pl->pidleprev = prev;
        (prev ? prev->pidlenext : sest.idle.ifirst) = pl;
        prev = pl;
    }
    sest.idle.ilast = prev;
    return "";
}

uint64_t trimplayers(ServerState &sest) {
    std::ostream nolog(nullptr); // one line for the lot is the caller's; one per player could be millions
    uint64_t gone = 0;
    while (sest.players.size() > sest.maxplayers && evictidle(sest, nolog))
        ++gone;
    return gone;
}
