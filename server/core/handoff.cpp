/*
 * Packs the server's live state into one checksummed byte string for a successor process, and
 * rebuilds that state from it. The layout has no field tags, so the order of the writes is the
 * format: each put function and its get counterpart must change together, as must the record sizes
 * the reader passes to its count checks. Encoding sends the player state first, then sources,
 * evicted ids, clock, statistics, limits and connections, and decoding relies on that order
 * because later parts look up earlier ones. Decoding checks the frame around the payload before
 * any of the contents, and reports failure as a text, with an empty string for success.
 */
#include "handoff.h"

#include <algorithm>
#include <cstring>

#include "session.h"
#include "snapshot.h"

// Head: magic, version, payload length. Tail: the checksum.
static constexpr size_t HeadBytes = 20, TailBytes = 4;

namespace {

// Integers go out least significant byte first, by shifts, so the bytes do not depend on the
// machine's own order.
struct Writer {
    std::string out;
    void u8(uint8_t v) { out += static_cast<char>(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        char b[4];
        for (int k = 0; k < 4; ++k)
            b[k] = static_cast<char>(v >> 8 * k);
        out.append(b, 4);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    // This is an absolute point on the clock, not an age, so both processes must read the same
    // clock. A negative count survives the cast to unsigned and back.
    void time(TimePoint t) {
        u64(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
    }
    // The bits are copied as they are, so a sum arrives without rounding. memcpy does it because
    // reading a double through an integer pointer is undefined.
    void f64(double v) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void bytes(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        out += s;
    }
};

// Every read checks what is left: a count that promises more than the bytes hold fails on its
// first missing byte, before anything large is made for it.
struct Reader {
    std::string_view in;
    // Once false it stays false: later reads then take nothing and give 0 or an empty view, so
    // callers may read a whole record and test this once at its end.
    bool ok = true;
    bool need(size_t n) {
        if (in.size() < n)
            ok = false;
        return ok;
    }
    uint64_t le(int n) {
        if (!need(n))
            return 0;
        uint64_t v = 0;
        // Starts at the highest byte, which came last: bytes 34 12 give 0x12, then 0x12 << 8 |
        // 0x34 = 0x1234.
        for (int k = n - 1; k >= 0; --k)
            v = v << 8 | static_cast<uint8_t>(in[k]);
        in.remove_prefix(n);
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(le(1)); }
    uint16_t u16() { return static_cast<uint16_t>(le(2)); }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return le(8); }
    TimePoint time() {
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::nanoseconds(static_cast<int64_t>(u64()))));
    }
    double f64() {
        uint64_t bits = u64();
        double v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string_view take(size_t n) {
        if (!need(n))
            return {};
        std::string_view s = in.substr(0, n);
        in.remove_prefix(n);
        return s;
    }
    std::string_view bytes() { return take(u32()); }
    // A count of records at least `each` bytes long, which the rest of the input can hold.
    uint64_t count(uint64_t n, size_t each) {
        // Dividing cannot overflow, where n * each could for a damaged n. With 100 bytes left and
        // records of 21, up to 4 pass and 5 fail. A failure gives 0, so the caller's loop and any
        // reserve do nothing.
        if (ok && n > in.size() / each)
            ok = false;
        return ok ? n : 0;
    }
};

} // namespace

static void putsource(Writer &w, uint8_t family, uint64_t bits) {
    w.u8(family);
    w.u64(bits);
}

static void puthistogram(Writer &w, const Histogram &h) {
    w.u32(static_cast<uint32_t>(h.counts.size()));
    for (uint64_t c : h.counts)
        w.u64(c);
    w.f64(h.sum);
    w.u64(h.count);
}

// Refusals travel with their labels rather than by position. Counters added later are not here but
// at the payload's end, where their absence can be told.
static void putstats(Writer &w, const Stats &s) {
    for (uint64_t v : {s.joins, s.frames, s.bytes, s.slowdrops, s.evictions, s.logdropped})
        w.u64(v);
    w.u32(static_cast<uint32_t>(s.refused.size()));
    for (const auto &[label, n] : s.refused) {
        w.bytes(label);
        w.u64(n);
    }
    puthistogram(w, s.tickdur);
    puthistogram(w, s.ticklate);
}

// Records go out in the order of the lru list, which the reader rebuilds by appending. Each key in
// that list must have a record, or at() throws. The list iterators and the idle index are not
// sent, since they can be derived.
static void putlimits(Writer &w, const Limits &lim) {
    w.u64(lim.serials);
    w.u64(lim.lru.size());
    for (const Srckey &key : lim.lru) {
        const Srcrec &rec = lim.recs.at(key);
        w.u8(key.family);
        w.u8(key.plen);
        w.u64(key.bits);
        w.u64(rec.serial);
        w.u32(rec.waiting);
        w.time(rec.fullat);
        for (TimePoint t : rec.quietuntil)
            w.time(t);
        for (uint64_t n : rec.swallowed)
            w.u64(n);
        w.u8(rec.idle);
        w.time(rec.idleat);
    }
    // Only the numbers that have spent a token: the table is made whole at the first failure.
    uint32_t spent = 0;
    for (TimePoint t : lim.numfull)
        spent += t != MonoTime::min();
    // Takes 32 bits because all 65,536 numbers may have spent a token, one more than 16 bits can
    // count.
    w.u32(spent);
    for (size_t num = 0; num < lim.numfull.size(); ++num)
        if (lim.numfull[num] != MonoTime::min()) {
            w.u16(static_cast<uint16_t>(num));
            w.time(lim.numfull[num]);
        }
    w.u64(lim.fifo.size());
    for (const Waiter &wt : lim.fifo) {
        w.u64(wt.connkey);
        putsource(w, wt.src.family, wt.src.bits);
        w.u64(wt.serial);
        w.time(wt.since);
    }
}

// The head is written with a blank length, the payload appended behind it, then the length filled
// in and the checksum added last.
std::string encodehandoff(const ServerState &sest, const Handoff &h) {
    Writer w;
    w.out.append(HandoffMagic);
    w.u32(HandoffVersion);
    w.u64(0); // the payload's length, once known
    std::string state = encodestate(sest);
    w.u64(state.size());
    w.out += state;
    // These follow the encoded state because the reader finds each player by id among those the
    // state has already given it.
    w.u64(sest.players.size());
    for (const auto &[pid, p] : sest.players) {
        w.u32(pid);
        putsource(w, p.psrc.family, p.psrc.bits);
        w.time(p.last_active);
    }
    w.u64(sest.givenup.gorder.size());
    for (uint32_t pid : sest.givenup.gorder)
        w.u32(pid);
    w.time(h.clock.tlast);
    w.time(h.clock.tsched);
    // Must precede the connections: the reader checks each connection's key against it.
    w.u64(h.nextkey);
    putstats(w, sest.stats);
    putlimits(w, sest.lim);
    w.u64(h.conns.size());
    for (const Moved &m : h.conns) {
        w.u64(m.key);
        w.u32(m.cs.connf);
        w.u32(m.cs.cpid);
        w.u8(m.cs.address.family);
        w.u16(m.cs.address.port);
        w.out.append(reinterpret_cast<const char *>(m.cs.address.ip.data()), m.cs.address.ip.size());
        w.u32(m.cs.cheld);
        w.time(m.cs.cheldat);
        w.u8(m.cs.canswered);
        // One bit each: 1 closing, 2 held, 4 keyed, so a closing connection with a key sends 5.
        // The reader refuses anything above 7, so a new flag needs that check raised too.
        w.u8((m.closing ? 1 : 0) | (m.held ? 2 : 0) | (m.cs.ckeyed ? 4 : 0));
        w.bytes(m.in);
        w.bytes(m.out);
    }
    // From here on the fields are optional to the reader, which tests for the end of input before
    // each group. A further addition belongs after the last group, as a group of its own.
    w.bytes(sest.keysecret);
    w.u64(sest.stats.resumed);
    w.u64(sest.stats.heldalive);
    for (uint64_t v : {sest.stats.upgrades, sest.stats.commands, sest.stats.framesheld})
        w.u64(v);
    // Taken before the checksum is appended, so it counts the payload alone, without head or tail.
    uint64_t len = w.out.size() - HeadBytes;
    std::string &out = w.out;
    // Offset 12 is past the 8 bytes of magic and 4 of version. This has to come before the
    // checksum, which covers the head as well.
    for (int k = 0; k < 8; ++k)
        out[12 + k] = static_cast<char>(len >> 8 * k);
    w.u32(crc32of(out));
    // A member of a local is not moved implicitly, so without the move the whole buffer would be
    // copied.
    return std::move(w.out);
}

// A sender with fewer buckets is a build from before bounds were added above its highest: its
// bounds are ours up to there, and what it counted above them stays above ours, where all we
// know of it is that it was over its highest bound.
static std::string gethistogram(Reader &r, Histogram &h, const char *name) {
    uint32_t n = r.u32();
    if (r.ok && (n < 1 || n > h.counts.size()))
        return std::string("the ") + name + " histogram has " + std::to_string(n) + " buckets, here " +
               std::to_string(h.counts.size());
    std::fill(h.counts.begin(), h.counts.end(), 0);
    // The sender's last bucket goes to our last one. With 3 buckets sent and 5 here, 0 and 1 keep
    // their places, 2 lands in 4, and 2 and 3 stay at the zero filled in above; with equal numbers
    // each keeps its place.
    for (uint32_t i = 0; r.ok && i < n; ++i)
        h.counts[i + 1 == n ? h.counts.size() - 1 : i] = r.u64();
    h.sum = r.f64();
    h.count = r.u64();
    return "";
}

static std::string getstats(Reader &r, Stats &s) {
    for (uint64_t *v : {&s.joins, &s.frames, &s.bytes, &s.slowdrops, &s.evictions, &s.logdropped})
        *v = r.u64();
    // A refusal takes at least 12 bytes: 4 for the label's length, 8 for its count.
    uint32_t n = static_cast<uint32_t>(r.count(r.u32(), 12));
    for (uint32_t i = 0; r.ok && i < n; ++i) {
        std::string label(r.bytes());
        s.refused[label] = r.u64();
    }
    if (std::string why = gethistogram(r, s.tickdur, "tick duration"); !why.empty())
        return why;
    return gethistogram(r, s.ticklate, "tick lateness");
}

static std::string getlimits(Reader &r, Limits &lim) {
    lim.serials = r.u64();
    // The sum is the 87 bytes putlimits writes for one record; the two 3s are the entries of
    // quietuntil and swallowed.
    uint64_t nrecs = r.count(r.u64(), 1 + 1 + 8 + 8 + 4 + 8 + 3 * 8 + 3 * 8 + 1 + 8);
    for (uint64_t i = 0; r.ok && i < nrecs; ++i) {
        Srckey key;
        key.family = r.u8();
        key.plen = r.u8();
        key.bits = r.u64();
        Srcrec rec;
        rec.serial = r.u64();
        rec.waiting = r.u32();
        rec.fullat = r.time();
        for (TimePoint &t : rec.quietuntil)
            t = r.time();
        for (uint64_t &n : rec.swallowed)
            n = r.u64();
        uint8_t idle = r.u8();
        rec.idleat = r.time();
        // Leaves before a record partly made of zeros is stored or mistaken for a duplicate;
        // payload reports the short input.
        if (!r.ok)
            break;
        if (idle > 1)
            return "a limiter record idle " + std::to_string(idle);
        rec.idle = idle;
        auto [it, fresh] = lim.recs.try_emplace(key, rec);
        if (!fresh)
            return "a limiter record twice";
        // The record keeps an iterator to its own node in the list, so the node is made here and
        // not copied from the sender. Appending keeps the sender's order.
        it->second.lru = lim.lru.insert(lim.lru.end(), key);
        if (rec.idle)
            lim.idle.insert({rec.idleat, key});
    }
    uint32_t nnum = static_cast<uint32_t>(r.count(r.u32(), 2 + 8));
    // Full size as soon as one number has spent a token, so any 16-bit number read below is a
    // valid index. With none spent the table is left unmade.
    if (nnum > 0)
        lim.numfull.assign(size_t{1} << 16, MonoTime::min());
    for (uint32_t i = 0; r.ok && i < nnum; ++i) {
        uint16_t num = r.u16();
        lim.numfull[num] = r.time();
    }
    uint64_t nwait = r.count(r.u64(), 8 + 1 + 8 + 8 + 8);
    for (uint64_t i = 0; r.ok && i < nwait; ++i) {
        Waiter wt;
        wt.connkey = r.u64();
        wt.src.family = r.u8();
        wt.src.bits = r.u64();
        wt.serial = r.u64();
        wt.since = r.time();
        // waitby points into fifo, so the node is inserted first and its iterator stored under the
        // connection's key.
        if (r.ok && !lim.waitby.try_emplace(wt.connkey, lim.fifo.insert(lim.fifo.end(), wt)).second)
            return "connection " + std::to_string(wt.connkey) + " waits twice";
    }
    return "";
}

static std::string getconns(Reader &r, ServerState &sest, Handoff &h) {
    // 57 bytes is a connection with both buffers empty: the last two 4s are their length fields,
    // and the 16 is the address.
    uint64_t n = r.count(r.u64(), 8 + 4 + 4 + 1 + 2 + 16 + 4 + 8 + 1 + 1 + 4 + 4);
    h.conns.reserve(n);
    for (uint64_t i = 0; r.ok && i < n; ++i) {
        Moved m;
        m.key = r.u64();
        m.cs.connf = r.u32();
        m.cs.cpid = r.u32();
        m.cs.address.family = r.u8();
        m.cs.address.port = r.u16();
        std::string_view ip = r.take(m.cs.address.ip.size());
        if (ip.size() == m.cs.address.ip.size())
            memcpy(m.cs.address.ip.data(), ip.data(), ip.size());
        m.cs.cheld = r.u32();
        m.cs.cheldat = r.time();
        uint8_t answered = r.u8(), flags = r.u8();
        m.in = r.bytes();
        m.out = r.bytes();
        if (!r.ok)
            break;
        // Keys at or above nextkey have not been handed out yet, so accepting one would let a
        // later connection get the same key: with nextkey 10, key 9 passes and 10 does not.
        if (answered > 1 || flags > 7 || m.key == 0 || m.key >= h.nextkey)
            return "connection " + std::to_string(m.key) + " with flags " + std::to_string(flags);
        m.cs.canswered = answered;
        m.closing = flags & 1;
        m.held = flags & 2;
        m.cs.ckeyed = flags & 4;
        m.cs.ckey = m.key;
        auto [it, fresh] = sest.connst.try_emplace(m.key, m.cs);
        if (!fresh)
            return "connection " + std::to_string(m.key) + " twice";
        // Works on the record stored in connst, not on the local copy, so it has to follow the
        // insertion. It fails when the player the connection names is unknown or already has one.
        if (!relink(sest, it->second))
            return "connection " + std::to_string(m.key) + " plays player " +
                   std::to_string(m.cs.cpid ? m.cs.cpid : m.cs.cheld) + ", unknown or taken";
        h.conns.push_back(std::move(m));
    }
    return "";
}

static std::string payload(Reader &r, ServerState &sest, Handoff &h) {
    std::string_view state = r.take(r.u64());
    if (!r.ok)
        return "cut short";
    if (std::string why = decodestate(state, sest); !why.empty())
        return "its players: " + why;
    uint64_t np = r.count(r.u64(), 4 + 1 + 8 + 8);
    for (uint64_t i = 0; r.ok && i < np; ++i) {
        uint32_t pid = r.u32();
        // The braces matter: they evaluate left to right, while the arguments of a call in
        // parentheses could be read in either order and swap the fields.
        Source src{r.u8(), r.u64()};
        TimePoint last = r.time();
        auto it = sest.players.find(pid);
        if (r.ok && it == sest.players.end())
            return "sources for unknown player " + std::to_string(pid);
        if (r.ok) {
            it->second.psrc = src;
            it->second.last_active = last;
        }
    }
    uint64_t ng = r.count(r.u64(), 4);
    for (uint64_t i = 0; r.ok && i < ng; ++i) {
        uint32_t pid = r.u32();
        // The set catches duplicates while gorder keeps the sequence; the two must hold the same
        // ids.
        if (r.ok && !sest.givenup.gids.insert(pid).second)
            return "evicted id " + std::to_string(pid) + " twice";
        sest.givenup.gorder.push_back(pid);
    }
    h.clock.tlast = r.time();
    h.clock.tsched = r.time();
    h.nextkey = r.u64();
    if (std::string why = getstats(r, sest.stats); !why.empty())
        return why;
    if (std::string why = getlimits(r, sest.lim); !why.empty())
        return why;
    if (std::string why = getconns(r, sest, h); !why.empty())
        return why;
    // Came after the first version went out: a sender from before ends above, and its successor
    // draws a secret of its own (the keys it gave out no longer fit) and counts from 0.
    if (r.ok && !r.in.empty()) {
        std::string_view secret = r.bytes();
        sest.stats.resumed = r.u64();
        sest.stats.heldalive = r.u64();
        if (r.ok && !secret.empty() && secret.size() != KeySecretBytes)
            return "a key secret of " + std::to_string(secret.size()) + " bytes";
        sest.keysecret = secret;
    }
    // Came with the status page; a sender from before counts these from 0.
    if (r.ok && !r.in.empty()) {
        sest.stats.upgrades = r.u64();
        sest.stats.commands = r.u64();
        sest.stats.framesheld = r.u64();
    }
    // The loops and helpers above just stop when the input runs out and return no reason, so this
    // is where a short payload is reported.
    if (!r.ok)
        return "cut short";
    // Leftover bytes mean the two sides disagree about the layout, even though the checksum
    // matched.
    if (!r.in.empty())
        return std::to_string(r.in.size()) + " bytes after the connections";
    return "";
}

// On failure sest and h keep whatever was read up to that point, so neither may be used after a
// non-empty return.
std::string decodehandoff(std::string_view in, ServerState &sest, Handoff &h) {
    // Comes first because the subtractions below would wrap around on fewer than 24 bytes.
    if (in.size() < HeadBytes + TailBytes)
        return "cut short at " + std::to_string(in.size()) + " bytes";
    if (in.substr(0, HandoffMagic.size()) != HandoffMagic)
        return "not a handoff (wrong magic)";
    Reader head{in.substr(HandoffMagic.size(), 12)};
    uint32_t version = head.u32();
    uint64_t len = head.u64();
    // Tested before length and checksum, so that a handoff of another version is named as such and
    // not reported as damage.
    if (version != HandoffVersion)
        return "handoff version " + std::to_string(version) + ", and this build reads version " +
               std::to_string(HandoffVersion) + " only";
    if (len != in.size() - HeadBytes - TailBytes)
        return "a payload of " + std::to_string(len) + " bytes in " + std::to_string(in.size()) + " bytes";
    Reader tail{in.substr(in.size() - TailBytes)};
    if (tail.u32() != crc32of(in.substr(0, in.size() - TailBytes)))
        return "checksum mismatch: the handoff is damaged";
    Reader r{in.substr(HeadBytes, len)};
    if (std::string why = payload(r, sest, h); !why.empty())
        return "damaged contents: " + why;
    return "";
}
