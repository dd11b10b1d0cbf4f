/*
 * Holds the bot's logic apart from its network calls: it parses the options, builds requests and
 * checks the replies, matches steering commands to the frames that show them, and prints the
 * results. The id parsejoin extracts is what upgraderequest takes. Once upgraded, scanframe
 * delimits a frame, checkroomdata validates it and reduces its velocity to a code from 0 to 8, and
 * ledgerframe looks that code up among the commands ledgersend recorded. Nothing here reads a
 * clock or keeps state between calls: times come in as arguments, and the ledgers, histograms and
 * report belong to the caller.
 */
#include "botcore.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "consts.h"
#include "frame.h"
#include "httptext.h"

// Defaults and meanings are repeated here by hand, so a change in parseopts or to SrvPort needs
// the same change in this text.
const char *const usage =
    "usage: mazebot [--host H] [--port P] -n PLAYERS [--ramp PER_S] [--duration S]\n"
    "               [--cmd-rate PER_S] [--src-ips K] [--tls [--insecure] [--sni NAME]] [--json]\n"
    "\n"
    "Load-tests a maze server: PLAYERS bots each join, open a WebSocket, steer at random,\n"
    "check every roomdata frame and find each command's effect in them, all from one event loop.\n"
    "\n"
    "  --host H          server address (default 127.0.0.1)\n"
    "  --port P          server port (default 50200)\n"
    "  -n PLAYERS        number of bots\n"
    "  --ramp PER_S      joins started per second (default 1000)\n"
    "  --duration S      seconds of play after the last join (default 10)\n"
    "  --cmd-rate PER_S  command frames per bot per second (default 1; 0 for none)\n"
    "  --src-ips K       spread connections over source addresses 127.0.0.1..127.0.0.K\n"
    "  --tls             connect through TLS (https and wss), the certificate checked\n"
    "  --insecure        with --tls: accept any certificate, such as a self-signed one\n"
    "  --sni NAME        with --tls: the server name to send and check (default: the host)\n"
    "  --json            print the report as one JSON object on stdout (the table goes to stderr)\n"
    "\n"
    "Progress goes to stderr. Exit status: 0 when every bot came up, stayed to the end and met\n"
    "no error; 1 otherwise; 2 on a usage error.\n";

// Indexed by the Ek constants, so the order must follow their numbering. A new kind without a name
// here would leave a null pointer at the end, which the report would then stream. The names also
// serve as JSON keys and are printed there unescaped.
const std::array<const char *, Ek::COUNT> errnames = {
    "socket",          "connect",         "send",          "timeout",
    "join_reply",      "upgrade_reply",   "accept_value",  "read",
    "closed",          "frame_header",    "close_frame",   "opcode",
    "roomdata_length", "roomdata_window", "roomdata_tail", "roomdata_id",
    "send_backlog",    "no_close_reply",  "tls",           "out_of_order",
};

// --- options ---

static bool number(const char *s, double lo, double hi, double &out) {
    // The whole text must be one number: strtod stops at the first character it can't use, so
    // "80x" fails on *end and "" on end == s. isfinite is needed because "nan" would pass both
    // range comparisons. On failure `out` keeps its old value.
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    if (errno || end == s || *end || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Returns an empty string on success, otherwise the message to show. Options are stored as they
// are met, so a repeated one overwrites the earlier value, and `o` may be partly filled when an
// error comes back.
std::string parseopts(int argc, char **argv, Opts &o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string name(arg), inl;
        bool hasinl = false;
        // Only names with two dashes are split at '=', and at the first one, so a value may
        // contain '=' itself.
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inl = arg.substr(eq + 1);
            hasinl = true;
        }
        if (name == "--json" || name == "-h" || name == "--help" || name == "--tls" || name == "--insecure") {
            if (hasinl)
                return name + " takes no value";
            (name == "--json"       ? o.json
             : name == "--tls"      ? o.tls
             : name == "--insecure" ? o.insecure
                                    : o.help) = true;
            continue;
        }
        const char *val = nullptr;
        if (hasinl) {
            // Points into argv rather than at a copy, so the value stays NUL-terminated for
            // strtod. In "--port=8080" the name has 6 characters, and the value starts at offset
            // 7.
            val = argv[i] + (name.size() + 1);
        } else {
            if (i + 1 >= argc)
                return name + " needs a value";
            val = argv[++i];
        }
        double v = 0;
        if (name == "--host") {
            if (!*val)
                return "--host needs a value";
            o.host = val;
        } else if (name == "--port") {
            // The range is checked before the cast, since converting a double that doesn't fit the
            // integer type is undefined. The floor comparison refuses fractions such as 80.5.
            if (!number(val, 1, 65535, v) || v != std::floor(v))
                return "--port wants a port number, not '" + std::string(val) + "'";
            o.port = static_cast<uint16_t>(v);
        } else if (name == "-n" || name == "--players") {
            // A million bots would need a million descriptors; the kernel's limit stops us far sooner.
            if (!number(val, 1, 1e6, v) || v != std::floor(v))
                return "-n wants a number of players from 1, not '" + std::string(val) + "'";
            o.players = static_cast<long>(v);
        } else if (name == "--ramp") {
            if (!number(val, 0.001, 1e6, v))
                return "--ramp wants joins per second above 0, not '" + std::string(val) + "'";
            o.ramp = v;
        } else if (name == "--duration") {
            if (!number(val, 0, 1e6, v))
                return "--duration wants seconds from 0, not '" + std::string(val) + "'";
            o.duration = v;
        } else if (name == "--cmd-rate") {
            // One command per tick and more is the most a client could mean; 100/s already floods.
            if (!number(val, 0, 100, v))
                return "--cmd-rate wants commands per second from 0 to 100, not '" + std::string(val) + "'";
            o.cmdrate = v;
        } else if (name == "--sni") {
            if (!*val)
                return "--sni needs a value";
            o.sni = val;
        } else if (name == "--src-ips") {
            // 127.0.0.1 up to 127.0.0.254: all of them are lo's without any set-up.
            if (!number(val, 1, 254, v) || v != std::floor(v))
                return "--src-ips wants a count from 1 to 254, not '" + std::string(val) + "'";
            o.srcips = static_cast<int>(v);
        } else {
            return "unknown option '" + name + "'";
        }
    }
    // Help skips the checks below, so it works without -n. A malformed option anywhere on the line
    // has already returned its error by now, even when -h came first.
    if (o.help)
        return "";
    if (o.players == 0)
        return "-n PLAYERS is required";
    // Without TLS they would be silently ignored, and the run not what was asked for.
    if (!o.tls && (o.insecure || !o.sni.empty()))
        return std::string(o.insecure ? "--insecure" : "--sni") + " needs --tls";
    // Port 0 can't be given by the user, as the lower limit is 1, so here it means that no --port
    // was seen.
    if (o.port == 0)
        o.port = SrvPort;
    return "";
}

// --- histogram ---

static size_t histindex(uint64_t us) {
    // Values below HistLinear (2048) get a bucket of their own, exact to the microsecond. Above
    // that, each power of two is divided into 1024 equal buckets, which keeps the bucket width
    // below a thousandth of the value.
    if (us < HistLinear)
        return us;
    // Longer times are all counted in the last bucket, so the index can't run past the array.
    us = std::min<uint64_t>(us, (uint64_t{1} << HistTopBit) - 1);
    int msb = std::bit_width(us) - 1; // HistBits + 1 .. HistTopBit - 1
    int shift = msb - HistBits;
    size_t top = us >> shift; // 1024 .. 2047
    // For 5000 us, msb is 12, shift 2 and top 1250, giving 2048 + 1 * 1024 + 226 = 3298. The next
    // bucket starts at 5004.
    return HistLinear + (msb - HistBits - 1) * (size_t{1} << HistBits) + (top - (size_t{1} << HistBits));
}

// The inverse of histindex: the middle of the values a bucket covers. Index 3298 gives k = 1250,
// shift 2 and top 1250, so the bucket spans 5000 to 5003 and its middle is 5001.5. The two
// functions must change together.
static double histmid(size_t idx) {
    if (idx < HistLinear)
        return static_cast<double>(idx);
    size_t k = idx - HistLinear;
    int shift = static_cast<int>(k >> HistBits) + 1;
    uint64_t top = (uint64_t{1} << HistBits) + (k & ((size_t{1} << HistBits) - 1));
    uint64_t lo = top << shift;
    return static_cast<double>(lo) + static_cast<double>((uint64_t{1} << shift) - 1) / 2;
}

void histadd(Hist &h, uint64_t us) {
    // hmax keeps the value as it came, even where histindex clamps it, so the reported maximum is
    // exact.
    h.hn[histindex(us)]++;
    h.hcount++;
    h.hmax = std::max(h.hmax, us);
}

// Takes p as a fraction, 0.99 for the p99, and returns microseconds; an empty histogram gives 0.
// The result is as exact as the bucket it falls in.
double histpct(const Hist &h, double p) {
    if (h.hcount == 0)
        return 0;
    // The sample of rank ceil(p * n), counted from 1: the p99 of 100 samples is the 99th.
    uint64_t rank =
        std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(p * static_cast<double>(h.hcount))));
    uint64_t seen = 0;
    for (size_t i = 0; i < HistBuckets; ++i) {
        seen += h.hn[i];
        // A bucket's middle can lie above every sample in it: a lone 5000 would read as 5001.5.
        // The cap keeps a percentile from exceeding the maximum printed beside it.
        if (seen >= rank)
            return std::min(histmid(i), static_cast<double>(h.hmax));
    }
    return static_cast<double>(h.hmax);
}

// --- server frames and replies ---

Scan scanframe(const uint8_t *p, size_t n, size_t maxlen) {
    // Returns early with fs untouched while bytes are missing; the caller retries from the same
    // start once more have arrived. A bad header is refused as soon as it can be read, without
    // waiting for the payload.
    Scan s;
    // The core's head reader, on the bytes in place: nothing is copied or allocated per frame.
    Wshead h = readhead(std::string_view(reinterpret_cast<const char *>(p), n));
    if (h.hd == Hd::MORE)
        return s;
    // Servers send whole, unmasked frames without extensions (RFC 6455 5.1, 5.2).
    if (!h.fin || h.rsv || h.masked) {
        s.fs = Fs::BAD;
        return s;
    }
    s.opcode = h.opcode;
    // Tested before the length itself is complete, so such a frame is refused without its eight
    // length bytes. It also keeps plen within 16 bits, so the sum of hlen and plen below can't
    // overflow.
    if (h.lenbytes == 8) { // 64 KiB and more never fits a bot's buffer
        s.fs = Fs::BAD;
        return s;
    }
    if (h.hd != Hd::LENGTH)
        return s;
    s.hlen = h.offset;
    s.plen = static_cast<size_t>(h.datalen);
    // Control frames carry at most 125 bytes (RFC 6455 5.5).
    if (s.hlen + s.plen > maxlen || ((s.opcode & 0x8) && s.plen > MaxControlPayload)) {
        s.fs = Fs::BAD;
        return s;
    }
    if (n >= s.hlen + s.plen)
        s.fs = Fs::FRAME;
    return s;
}

// Reads one decimal number of at most 6 digits (optionally negative) ending at `stop`.
static bool tailnum(const uint8_t *&p, const uint8_t *end, char stop, bool sign, long &out) {
    // On success `p` is left just past the stop character, ready for the next number. On failure
    // it may have moved part of the way, so the caller has to give up on the frame.
    bool neg = false;
    if (sign && p < end && *p == '-') {
        neg = true;
        ++p;
    }
    long v = 0;
    int digits = 0;
    // Six digits keep v below 1,000,000. A seventh digit ends the loop and then fails as a wrong
    // stop character.
    while (p < end && *p >= '0' && *p <= '9' && digits < 6) {
        v = v * 10 + (*p++ - '0');
        ++digits;
    }
    if (digits == 0 || p >= end || *p != stop)
        return false;
    ++p;
    out = neg ? -v : v;
    return true;
}

// Packs the signs of both axes into one code from 0 to 8, 3 * x + y, where 0 is negative, 1 still
// and 2 positive. At rest it is 4; moving along positive x alone it is 7. aftercmd unpacks the
// same layout.
uint8_t vstate(long vx, long vy) {
    auto sign = [](long v) { return v > 0 ? 2 : v < 0 ? 0 : 1; };
    return static_cast<uint8_t>(3 * sign(vx) + sign(vy));
}

// Returns -1 for a good frame, otherwise the Ek index of the first check that failed. `vel` may be
// null, and is written only when every check has passed.
int checkroomdata(const uint8_t *p, size_t n, uint32_t num, uint8_t *vel) {
    // 49 window bytes and a tail of 20 to 30 bytes.
    if (n < 69 || n > 79)
        return Ek::RDLENGTH;
    for (size_t i = 0; i < 49; ++i)
        if (p[i] < 0x20 || p[i] > 0x3F)
            return Ek::RDWINDOW;
    const uint8_t *q = p + 49, *end = p + n;
    long v[7];
    // Six numbers end in a comma and the last in a semicolon. Only the two velocities, at 2 and 3,
    // may be negative, which is why the later checks on v[4] to v[6] need no lower bound.
    for (int i = 0; i < 7; ++i)
        if (!tailnum(q, end, i == 6 ? ';' : ',', i == 2 || i == 3, v[i]))
            return Ek::RDTAIL;
    // Anything after the semicolon makes the frame bad, even if the total length was in range.
    if (q != end)
        return Ek::RDTAIL;
    // The position inside the window: the centre cell spans 3000..3999, and a negative
    // position's remainder keeps its sign, which reaches down to 2001.
    for (int i = 0; i < 2; ++i)
        if (v[i] < 2001 || v[i] > 3999)
            return Ek::RDTAIL;
    for (int i = 2; i < 4; ++i)
        if (v[i] != 0 && v[i] != Speed && v[i] != -Speed)
            return Ek::RDTAIL;
    if (v[4] > 255 || v[5] > 255 || v[6] > 1)
        return Ek::RDTAIL;
    // The frame carries the low 16 bits of the bot's number as two bytes, high one first. Bot
    // 70000 has low half 4464, so its frames must show 17 and 112. This catches a frame meant for
    // another bot.
    if (static_cast<uint32_t>(v[4] << 8 | v[5]) != (num & 0xFFFF))
        return Ek::RDID;
    if (vel)
        *vel = vstate(v[2], v[3]);
    return -1;
}

static bool status(std::string_view head, std::string_view code) {
    std::string_view start = "HTTP/1.1 ";
    if (!head.starts_with(start) || head.substr(start.size(), 3) != code)
        return false;
    // The character after the code is checked so that "2000" doesn't pass for 200. A carriage
    // return is let through for a status line without a reason phrase.
    char after = head.size() > start.size() + 3 ? head[start.size() + 3] : '\0';
    return after == ' ' || after == '\r';
}

bool parsejoin(std::string_view reply, uint32_t num, uint32_t &pid) {
    size_t blank = reply.find("\r\n\r\n");
    if (blank == std::string_view::npos || !status(reply, "200"))
        return false;
    // The head keeps its closing blank line for eachheader. Everything after it counts as body, so
    // stray bytes behind the id fail the digit check.
    std::string_view head = reply.substr(0, blank + 4), body = reply.substr(blank + 4);
    bool lengthok = true;
    // The bot is the stricter reader of lines (each must have a colon) and the looser one of names
    // (white space around them is let pass), in both replies.
    if (!eachheader(head, [&](std::string_view name, std::string_view value) {
            // Compared as text, so the length must be written without leading zeros. A reply
            // without this header is accepted; if it is repeated, each one must match.
            if (sameword(trim(name), "content-length"))
                lengthok = lengthok && value == std::to_string(body.size());
        }))
        return false;
    std::string_view hello = "Hello, ";
    if (!lengthok || !body.starts_with(hello))
        return false;
    std::string_view digits = body.substr(hello.size());
    // Ten digits are enough for any 32-bit id and can't overflow the 64-bit sum, so the range can
    // be checked once, after the loop.
    if (digits.empty() || digits.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The id keeps our number in its low half; 0 would read as "no player" to the server.
    if (v == 0 || v > UINT32_MAX || (v & 0xFFFF) != (num & 0xFFFF))
        return false;
    // For bot 5, "Hello, 65541" is accepted, since 65541 is 0x10005 and its low half is 5. `pid`
    // is left alone on every failure.
    pid = static_cast<uint32_t>(v);
    return true;
}

// Returns -1 when the upgrade is good. ACCEPT is reported only if the rest of the reply was right,
// so it points at the key exchange and not at a refused or malformed upgrade.
int checkupgrade(std::string_view head, std::string_view accept) {
    if (!status(head, "101"))
        return Ek::UPGRADE;
    bool upgrade = false, connection = false, acceptseen = false, acceptok = false;
    // Connection may be spread over several headers, and one with the token is enough. For the
    // other two, the last occurrence decides.
    bool wellformed = eachheader(head, [&](std::string_view rawname, std::string_view value) {
        std::string_view name = trim(rawname);
        if (sameword(name, "upgrade"))
            upgrade = sameword(value, "websocket");
        if (sameword(name, "connection") && hastoken(value, "upgrade")) // among others (RFC 7230 6.1)
            connection = true;
        if (sameword(name, "sec-websocket-accept")) {
            acceptseen = true;
            acceptok = value == accept;
        }
    });
    if (!wellformed || !upgrade || !connection)
        return Ek::UPGRADE;
    return acceptseen && acceptok ? -1 : Ek::ACCEPT;
}

std::string joinrequest(std::string_view hostport, uint32_t num) {
    std::string r = "GET / HTTP/1.1\r\nHost: ";
    r += hostport;
    r += "\r\ncanijoinpls: " + std::to_string(num) + "\r\n\r\n";
    return r;
}

std::string upgraderequest(std::string_view hostport, uint32_t pid, std::string_view key) {
    std::string r = "GET /?pid=" + std::to_string(pid) + " HTTP/1.1\r\nHost: ";
    r += hostport;
    r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return r;
}

// Writes a final frame and returns its size. `len` must be at most 125, since larger values in the
// length byte announce an extended length that isn't written here, and `out` needs room for 6 +
// len bytes.
size_t maskedframe(uint8_t opcode, const uint8_t *payload, size_t len, uint32_t mask, uint8_t *out) {
    out[0] = 0x80 | opcode;
    out[1] = static_cast<uint8_t>(0x80 | len);
    // The mask goes out lowest byte first, and the payload is masked with the bytes as written, so
    // the result doesn't depend on the machine's byte order. With mask 0x04030201, the payload 'u'
    // (0x75) becomes 0x74.
    for (int i = 0; i < 4; ++i)
        out[2 + i] = static_cast<uint8_t>(mask >> (8 * i));
    for (size_t i = 0; i < len; ++i)
        out[6 + i] = payload[i] ^ out[2 + i % 4];
    return 6 + len;
}

// --- commands and what frames show of them ---

static const char cmdletters[] = "udlrUDLR";

// The velocity a command leaves: each letter sets one axis and keeps the other.
static uint8_t aftercmd(uint8_t vel, uint8_t cmd) {
    // Undoes vstate's packing. From rest (4), 'r' gives 7, then 'u' gives 8, then 'R' stops x and
    // gives 5. An unknown letter changes nothing.
    uint8_t x = vel / 3, y = vel % 3;
    switch (cmd) {
    case 'u':
        y = 2;
        break;
    case 'd':
        y = 0;
        break;
    case 'U':
    case 'D':
        y = 1;
        break;
    case 'r':
        x = 2;
        break;
    case 'l':
        x = 0;
        break;
    case 'L':
    case 'R':
        x = 1;
        break;
    }
    return static_cast<uint8_t>(3 * x + y);
}

// The velocity the bot will have once everything sent has taken effect; the next command builds on
// it, not on what the last frame showed.
static uint8_t newest(const Ledger &l) {
    return l.ln ? l.lvel[l.ln - 1] : l.lbase;
}

static bool inwindow(const Ledger &l, uint8_t vel) {
    return vel == l.lbase || std::find(l.lvel.begin(), l.lvel.begin() + l.ln, vel) != l.lvel.begin() + l.ln;
}

// Offers only letters whose resulting velocity is neither the base nor already pending, so that a
// velocity seen in a frame points to exactly one command. Returns 0 when no letter qualifies. From
// rest with nothing pending, u, d, l and r fit, so r = 6 picks fit[2], 'l'.
uint8_t pickcmd(const Ledger &l, uint64_t r) {
    uint8_t fit[8];
    size_t n = 0;
    for (const char *c = cmdletters; *c; ++c)
        if (!inwindow(l, aftercmd(newest(l), static_cast<uint8_t>(*c))))
            fit[n++] = static_cast<uint8_t>(*c);
    return n ? fit[r % n] : 0;
}

void ledgersend(Ledger &l, uint8_t cmd, int64_t t) {
    if (l.ln == LedgerSlots) // only a command pickcmd would not choose gets here
        return;
    // Must be computed before ln grows, as newest reads the entry at ln - 1.
    l.lvel[l.ln] = aftercmd(newest(l), cmd);
    l.lsent[l.ln] = t;
    l.ln++;
}

// A frame showing a pending velocity confirms that command and all sent before it. With base 4 and
// 7, 8, 5 pending, a frame with 8 counts one applied and one superseded, makes 8 the base and
// leaves 5 pending.
Shown ledgerframe(Ledger &l, uint8_t vel, int64_t t, Hist &lat) {
    Shown s;
    // Noted even for a frame that shows nothing new, because ledgerend uses it to tell whether a
    // command had time to appear.
    l.llast = t;
    if (vel == l.lbase)
        return s; // nothing newer has reached the server's tick yet
    size_t k = 0;
    while (k < l.ln && l.lvel[k] != vel)
        ++k;
    if (k == l.ln) {
        // The velocity is neither the base nor pending. The ledger stays as it is, so a later
        // frame can still confirm the pending commands.
        s.inorder = false;
        return s;
    }
    // A wall clock set back meanwhile would give a negative latency; it counts as none.
    for (size_t i = 0; i <= k; ++i)
        histadd(lat, t > l.lsent[i] ? static_cast<uint64_t>(t - l.lsent[i]) / 1000 : 0);
    s.applied = 1;
    s.superseded = static_cast<uint8_t>(k);
    l.lbase = vel;
    l.ln = static_cast<uint8_t>(l.ln - (k + 1));
    // Moves the remaining entries to the front. Source and destination may overlap, which
    // std::copy allows as the destination starts first.
    std::copy(l.lvel.begin() + k + 1, l.lvel.begin() + k + 1 + l.ln, l.lvel.begin());
    std::copy(l.lsent.begin() + k + 1, l.lsent.begin() + k + 1 + l.ln, l.lsent.begin());
    return s;
}

// Judges what is still pending at the end. A command is missing only if a frame arrived at least
// SettleNs after it was sent without showing it; with no frame at all (llast 0) everything is
// unsettled.
Unshown ledgerend(const Ledger &l) {
    Unshown u;
    for (size_t i = 0; i < l.ln; ++i) {
        if (l.llast && l.llast - l.lsent[i] >= SettleNs)
            u.missing++;
        else
            u.unsettled++;
    }
    return u;
}

// Returns the next send slot after `due`, on the grid of `interval`, which must be above zero.
// Without `held` the result may already be past, so a slightly late bot makes up its slots one
// call at a time.
int64_t nextdue(int64_t due, int64_t now, int64_t interval, bool held) {
    int64_t from = held ? now : now - SteerCatchUpNs; // slots before it are not made up for
    int64_t next = due + interval;
    // With due 0, interval 100, now 1000 and held, next starts at 100 and gains (900 / 100 + 1) *
    // 100, which makes 1100: the first slot on the old grid after now.
    if (next <= from) // skipped whole, so the bot keeps its phase: bots stalled together stay apart
        next += ((from - next) / interval + 1) * interval;
    return next;
}

// --- report ---

Owed owedframes(int64_t first, int64_t stop, int64_t tick, int64_t received, const int64_t *recent,
                size_t nrecent) {
    Owed o;
    if (stop - tick < first)
        return o; // it began to play within the last tick
    // Counts the first frame and one per full tick after it, leaving out the last tick, whose
    // frame may still be on its way. With first 0, stop 1000 and tick 50, that is 1 + 950 / 50 =
    // 20.
    o.owed = 1 + (stop - tick - first) / tick;
    // Half a tick past the last owed frame, 975 in that example; later arrivals are extra and
    // don't make up for a lost one. `recent` must therefore hold every arrival of the last one and
    // a half ticks.
    int64_t horizon = first + (o.owed - 1) * tick + tick / 2;
    o.paid = received;
    for (size_t i = 0; i < nrecent; ++i)
        if (recent[i] > horizon)
            --o.paid;
    return o;
}

// Decides the "ok" field in the JSON. Unsettled and superseded commands don't count against a run,
// nor does a low delivery rate by itself.
bool reportok(const Report &r) {
    if (r.up != r.wanted || r.connected != r.wanted)
        return false;
    for (uint64_t e : r.errors)
        if (e)
            return false;
    return r.missing == 0;
}

// A whole of zero gives 0, which keeps "nan" and "inf" out of the report; JSON has no way to write
// them.
static double pct(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0;
}

static uint64_t errtotal(const Report &r) {
    uint64_t t = 0;
    for (uint64_t e : r.errors)
        t += e;
    return t;
}

// Precision and std::fixed stay set on the stream from one item to the next, so a value moved
// elsewhere may print with other decimals. All four histogram pointers must be set, even if no
// sample was added.
void printtable(std::ostream &os, const Report &r) {
    auto ms = [](double us) { return us / 1000.0; };
    os << std::fixed;
    os << "mazebot against " << r.target << ": " << r.wanted << " players, ramp " << std::setprecision(0)
       << r.ramp << "/s, " << std::setprecision(1) << r.duration << " s of play, " << r.cmdrate
       << " commands/s each\n";
    os << "  players    wanted " << r.wanted << "   up " << r.up << "   connected at end " << r.connected
       << "   not up " << (r.wanted - r.up) << "\n";
    os << "  frames     expected " << std::setprecision(0) << std::llround(r.expected) << "   received "
       << r.received << "   delivered " << std::setprecision(3)
       << pct(static_cast<double>(r.paid), r.expected) << " %\n";
    auto line = [&](const char *head, const Hist &h, int prec) {
        os << head << std::setprecision(prec) << "p50 " << ms(histpct(h, 0.50)) << " ms   p99 "
           << ms(histpct(h, 0.99)) << " ms   max " << ms(static_cast<double>(h.hmax)) << " ms";
    };
    line("  gap        ", *r.gaps, 1);
    os << "   (" << r.gaps->hcount << " gaps, by arrival)\n";
    line("  read gap   ", *r.readgaps, 1);
    os << "   (by read; " << r.batched << " of " << r.framereads << " reads held several frames, "
       << std::setprecision(1) << pct(static_cast<double>(r.batched), static_cast<double>(r.framereads))
       << " %)\n";
    line("  handshake  ", *r.handshakes, 2);
    os << "\n";
    os << "  commands   " << r.commands << " sent: " << r.applied << " applied, " << r.superseded
       << " superseded, " << r.missing << " missing, " << r.unsettled << " unsettled; " << r.held
       << " sends held; " << r.errors[Ek::ORDER] << " frames out of order\n";
    line("  effect     ", *r.effects, 1);
    os << "   (command sent to a frame showing it)\n";
    os << std::setprecision(1);
    os << "  bot        " << r.elapsed << " s, " << r.cpupct << " % of one core, " << r.rsskib
       << " KiB peak; arrival times: " << r.stampedreads << " reads stamped by the kernel, " << r.plainreads
       << " by the bot's clock\n";
    if (errtotal(r) == 0) {
        os << "  errors     none\n";
        return;
    }
    os << "  errors    ";
    // Lists only the kinds that occurred, each with its count and, if one was kept, its first
    // message.
    for (int k = 0; k < Ek::COUNT; ++k) {
        if (!r.errors[k])
            continue;
        os << " " << errnames[k] << " " << r.errors[k];
        if (!r.firstmsg[k].empty())
            os << " (" << r.firstmsg[k] << ")";
        os << ";";
    }
    os << "\n";
}

static void jsonstr(std::ostream &os, std::string_view s) {
    os << '"';
    for (char c : s) {
        if (c == '"' || c == '\\')
            os << '\\' << c;
        else if (static_cast<unsigned char>(c) < 0x20)
            os << "\\u" << std::hex << std::setw(4) << std::setfill('0') << int(c) << std::dec
               << std::setfill(' ');
        else
            os << c;
    }
    os << '"';
}

// Writes one object on a single line. Times are converted from the histograms' microseconds to
// milliseconds, and out-of-order frames appear both under their own key and among the errors.
void printjson(std::ostream &os, const Report &r) {
    auto ms = [](double us) { return us / 1000.0; };
    os << std::fixed << std::setprecision(3);
    os << "{\"target\": ";
    jsonstr(os, r.target);
    os << ", \"players\": " << r.wanted << ", \"up\": " << r.up << ", \"connected\": " << r.connected
       << ", \"ramp_per_s\": " << r.ramp << ", \"duration_s\": " << r.duration
       << ", \"cmd_rate_per_s\": " << r.cmdrate << ", \"elapsed_s\": " << r.elapsed
       << ", \"frames_expected\": " << std::llround(r.expected) << ", \"frames_received\": " << r.received
       << ", \"frames_paid\": " << r.paid
       << ", \"delivered_pct\": " << pct(static_cast<double>(r.paid), r.expected)
       << ", \"gaps\": " << r.gaps->hcount << ", \"gap_p50_ms\": " << ms(histpct(*r.gaps, 0.50))
       << ", \"gap_p99_ms\": " << ms(histpct(*r.gaps, 0.99))
       << ", \"gap_max_ms\": " << ms(static_cast<double>(r.gaps->hmax))
       << ", \"handshake_p50_ms\": " << ms(histpct(*r.handshakes, 0.50))
       << ", \"handshake_p99_ms\": " << ms(histpct(*r.handshakes, 0.99))
       << ", \"handshake_max_ms\": " << ms(static_cast<double>(r.handshakes->hmax))
       << ", \"read_gap_p50_ms\": " << ms(histpct(*r.readgaps, 0.50))
       << ", \"read_gap_p99_ms\": " << ms(histpct(*r.readgaps, 0.99))
       << ", \"read_gap_max_ms\": " << ms(static_cast<double>(r.readgaps->hmax))
       << ", \"commands_sent\": " << r.commands << ", \"commands_applied\": " << r.applied
       << ", \"commands_superseded\": " << r.superseded << ", \"commands_missing\": " << r.missing
       << ", \"commands_unsettled\": " << r.unsettled << ", \"commands_held\": " << r.held
       << ", \"frames_out_of_order\": " << r.errors[Ek::ORDER]
       << ", \"effect_p50_ms\": " << ms(histpct(*r.effects, 0.50))
       << ", \"effect_p99_ms\": " << ms(histpct(*r.effects, 0.99))
       << ", \"effect_max_ms\": " << ms(static_cast<double>(r.effects->hmax))
       << ", \"batched_reads\": " << r.batched << ", \"frame_reads\": " << r.framereads
       << ", \"batched_pct\": " << pct(static_cast<double>(r.batched), static_cast<double>(r.framereads))
       << ", \"kernel_stamped_reads\": " << r.stampedreads << ", \"clock_stamped_reads\": " << r.plainreads
       << ", \"bot_cpu_pct\": " << r.cpupct << ", \"bot_rss_kib\": " << r.rsskib
       << ", \"ok\": " << (reportok(r) ? "true" : "false") << ", \"errors\": {";
    bool first = true;
    for (int k = 0; k < Ek::COUNT; ++k) {
        if (!r.errors[k])
            continue;
        os << (first ? "" : ", ") << '"' << errnames[k] << "\": " << r.errors[k];
        first = false;
    }
    os << "}, \"first_error_text\": {";
    // Reset for the second object, which would otherwise open with a comma if any error had been
    // listed.
    first = true;
    for (int k = 0; k < Ek::COUNT; ++k) {
        if (r.firstmsg[k].empty())
            continue;
        os << (first ? "" : ", ") << '"' << errnames[k] << "\": ";
        jsonstr(os, r.firstmsg[k]);
        first = false;
    }
    os << "}}\n";
}
