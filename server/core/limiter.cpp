#include "limiter.h"

#include <algorithm>

#include "consts.h"

using std::chrono::milliseconds;

static constexpr milliseconds Deadline{FirstRequestMs};
static constexpr milliseconds Refill{UpgradeRefillMs};
static constexpr milliseconds NumRefill{NumberRefillMs};
static constexpr milliseconds Quiet{RefusalLogMs};

using Recit = std::map<Srckey, Srcrec>::iterator;

static Srckey keyof(Source src) {
    return {src.family, 0, src.bits};
}

// The IPv6 prefix around a /64 source that shares its failed-upgrade bucket.
static Srckey widekey(Source src) {
    return {src.family, SharedPrefix, src.bits & ~((uint64_t{1} << (64 - SharedPrefix)) - 1)};
}

// Tokens left at `now` of a bucket of `size` that is full from fullat on and one token short per
// `refill` before it, so a part of a refill already passed is never lost.
static uint32_t tokens(MonoTime fullat, MonoTime now, uint32_t size, milliseconds refill) {
    if (fullat <= now)
        return size;
    auto owed = (fullat - now + refill - std::chrono::nanoseconds(1)) / refill; // rounded up
    return owed >= size ? 0 : size - static_cast<uint32_t>(owed);
}

static uint32_t tokens(const Srcrec &r, MonoTime now) {
    return tokens(r.fullat, now, UpgradeBucket, Refill);
}

// Takes a token from the bucket unless it is empty.
static void take(MonoTime &fullat, MonoTime now, uint32_t size, milliseconds refill) {
    if (tokens(fullat, now, size, refill) > 0)
        fullat = std::max(fullat, now) + refill;
}

static void drop(Limits &lim, Recit it) {
    if (it->second.idle)
        lim.idle.erase({it->second.idleat, it->first});
    lim.lru.erase(it->second.lru);
    lim.recs.erase(it);
}

// Puts the record under the time from which it carries nothing, or takes it out of the idle set
// while it has waiting connections or swallowed refusals to report.
static void reindex(Limits &lim, Recit it) {
    Srcrec &r = it->second;
    if (r.idle)
        lim.idle.erase({r.idleat, it->first});
    bool any = r.waiting > 0;
    for (uint64_t n : r.swallowed)
        any = any || n > 0;
    r.idle = !any;
    if (!r.idle)
        return;
    r.idleat = std::max(r.fullat, *std::max_element(r.quietuntil.begin(), r.quietuntil.end()));
    lim.idle.insert({r.idleat, it->first});
}

// Lazily, a few per call: records that carry nothing since `now` or before.
static void forget(Limits &lim, MonoTime now) {
    for (int i = 0; i < ForgetPerCall && !lim.idle.empty() && lim.idle.begin()->first <= now; ++i)
        drop(lim, lim.recs.find(lim.idle.begin()->second));
}

// The source's record, made when missing (pushing out the least recently touched one when the
// table is full), and marked as touched last.
static Recit touch(Limits &lim, Srckey key) {
    auto it = lim.recs.find(key);
    if (it == lim.recs.end()) {
        if (lim.recs.size() >= MaxSources)
            drop(lim, lim.recs.find(lim.lru.front()));
        it = lim.recs.emplace(key, Srcrec{}).first;
        it->second.serial = ++lim.serials;
        it->second.lru = lim.lru.insert(lim.lru.end(), key);
        return it;
    }
    lim.lru.splice(lim.lru.end(), lim.lru, it->second.lru);
    return it;
}

bool admit(Limits &lim, uint64_t connkey, Source src, MonoTime now) {
    unwait(lim, connkey);
    forget(lim, now);
    Recit it = touch(lim, keyof(src));
    if (it->second.waiting >= MaxWaitingPerSource)
        return false;
    ++it->second.waiting;
    reindex(lim, it);
    lim.waitby[connkey] = lim.fifo.insert(lim.fifo.end(), Waiter{connkey, src, it->second.serial, now});
    return true;
}

void admitproxied(Limits &lim, uint64_t connkey, MonoTime now) {
    unwait(lim, connkey);
    forget(lim, now);
    lim.waitby[connkey] = lim.fifo.insert(lim.fifo.end(), Waiter{connkey, Source{}, 0, now});
}

// Takes the waiter's count off the source it was admitted under, if any and if still the same record.
static void uncount(Limits &lim, Waiter &w) {
    auto it = lim.recs.find(keyof(w.src));
    if (w.serial != 0 && it != lim.recs.end() && it->second.serial == w.serial) {
        --it->second.waiting;
        reindex(lim, it);
    }
    w.serial = 0;
}

bool readmit(Limits &lim, uint64_t connkey, Source src, MonoTime now) {
    auto w = lim.waitby.find(connkey);
    if (w == lim.waitby.end())
        return false;
    uncount(lim, *w->second);
    forget(lim, now);
    Recit it = touch(lim, keyof(src));
    if (it->second.waiting >= MaxWaitingPerSource) {
        unwait(lim, connkey);
        return false;
    }
    ++it->second.waiting;
    reindex(lim, it);
    w->second->src = src;
    w->second->serial = it->second.serial;
    return true;
}

void unwait(Limits &lim, uint64_t connkey) {
    auto w = lim.waitby.find(connkey);
    if (w == lim.waitby.end())
        return;
    // The record may have been pushed out, or pushed out and made again, since the admission.
    uncount(lim, *w->second);
    lim.fifo.erase(w->second);
    lim.waitby.erase(w);
}

size_t waiting(const Limits &lim) {
    return lim.fifo.size();
}

std::vector<uint64_t> expired(Limits &lim, MonoTime now) {
    std::vector<uint64_t> keys;
    while (!lim.fifo.empty() && now - lim.fifo.front().since >= Deadline) {
        keys.push_back(lim.fifo.front().connkey);
        unwait(lim, keys.back());
    }
    forget(lim, now);
    return keys;
}

std::optional<MonoTime> nextexpiry(const Limits &lim) {
    if (lim.fifo.empty())
        return std::nullopt;
    return lim.fifo.front().since + Deadline;
}

std::optional<uint64_t> oldestwaiting(const Limits &lim) {
    if (lim.fifo.empty())
        return std::nullopt;
    return lim.fifo.front().connkey;
}

bool mayupgrade(const Limits &lim, Source src, MonoTime now) {
    auto it = lim.recs.find(keyof(src));
    return it == lim.recs.end() || tokens(it->second, now) > 0;
}

bool wideleft(const Limits &lim, Source src, MonoTime now) {
    if (src.family != 6)
        return true;
    auto it = lim.recs.find(widekey(src));
    return it == lim.recs.end() || tokens(it->second, now) > 0;
}

bool sharedleft(const Limits &lim, Source src, uint16_t num, MonoTime now) {
    if (!lim.numfull.empty() && tokens(lim.numfull[num], now, NumberBucket, NumRefill) == 0)
        return false;
    return wideleft(lim, src, now);
}

// One token from the record's bucket, made when missing. Each call may make a record, so each
// first forgets as a call that makes one must.
static void draw(Limits &lim, Srckey key, MonoTime now) {
    forget(lim, now);
    Recit it = touch(lim, key);
    take(it->second.fullat, now, UpgradeBucket, Refill);
    reindex(lim, it);
}

void upgradefailed(Limits &lim, Source src, uint16_t num, MonoTime now) {
    draw(lim, keyof(src), now);
    if (src.family == 6)
        draw(lim, widekey(src), now);
    if (lim.numfull.empty())
        lim.numfull.assign(size_t{1} << 16, MonoTime::min());
    take(lim.numfull[num], now, NumberBucket, NumRefill);
}

Logverdict throttle(Limits &lim, Source src, int reason, MonoTime now) {
    if (reason < 0 || reason >= Refuse::COUNT)
        return {true, 0};
    forget(lim, now);
    Recit it = touch(lim, keyof(src));
    Srcrec &r = it->second;
    Logverdict v;
    if (now >= r.quietuntil[reason]) {
        v = {true, r.swallowed[reason]};
        r.swallowed[reason] = 0;
        r.quietuntil[reason] = now + Quiet;
    } else {
        v = {false, ++r.swallowed[reason]};
    }
    reindex(lim, it);
    return v;
}

size_t sources(const Limits &lim) {
    return lim.recs.size();
}

std::string sourcetext(Source src) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    if (src.family == 4) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            s += std::to_string(src.bits >> shift & 0xFF);
            if (shift)
                s += '.';
        }
        return s;
    }
    if (src.family != 6)
        return "unknown";
    // RFC 5952: the address's last four groups are zero, the longest run of zeros, so "::" stands
    // for them and for any zero groups of the prefix just before them.
    int groups = 4;
    while (groups > 0 && (src.bits >> (64 - 16 * groups) & 0xFFFF) == 0)
        --groups;
    for (int g = 0; g < groups; ++g) {
        uint32_t v = src.bits >> (48 - 16 * g) & 0xFFFF;
        bool lead = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            uint32_t d = v >> shift & 0xF;
            if (lead && d == 0 && shift > 0)
                continue;
            lead = false;
            s += hex[d];
        }
        s += ':';
    }
    return (groups == 0 ? "::" : s + ":") + std::string("/64");
}

std::vector<Unlogged> unlogged(Limits &lim, MonoTime now) {
    std::vector<Unlogged> due;
    for (Recit it = lim.recs.begin(); it != lim.recs.end(); ++it) {
        Srcrec &r = it->second;
        size_t before = due.size();
        for (int reason = 0; reason < Refuse::COUNT; ++reason)
            if (r.swallowed[reason] && now >= r.quietuntil[reason]) {
                due.push_back({Source{it->first.family, it->first.bits}, reason, r.swallowed[reason]});
                r.swallowed[reason] = 0;
            }
        if (due.size() > before)
            reindex(lim, it);
    }
    return due;
}
