#pragma once
// The bot's pure half: options, reply and frame checks, histograms and the report. No libevent,
// no sockets, no clock reads: the adapter in mazebot.cpp hands in bytes and times.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

// Every fixed number of the bot, each with its reason.

// Joins started per second unless --ramp says otherwise: a server that accepts slower than this
// shows it as handshake latency instead of as a wall of refused connections.
constexpr double DefaultRamp = 1000;
// Seconds of steady play after the last join: 50 ticks, enough for a stable gap p99.
constexpr double DefaultDuration = 10;
// Commands per player per second: a person steering through a maze presses about this often.
constexpr double DefaultCmdRate = 1;
// Bytes a bot holds between reads: a reply head (the 101 of a proxied deployment runs to a few
// hundred bytes) or one unfinished frame (roomdata is at most 81 bytes, control frames 127).
constexpr size_t BotBuf = 512;
// A handshake phase (connect, or waiting for a reply) with no progress for this long has failed.
// The kernel retries a dropped SYN after 1 s and 3 s, so this still admits a loaded listener.
constexpr int PhaseTimeoutS = 10;
// At the end each bot sends a close frame and waits this long for the server's close frame and
// end of stream. A server that answers at all does so within a tick, but a link that loses
// repairs a lost segment at the retransmission timer, doubled for each loss in a row: over a
// link losing 5 % each way, 2 s left one bot in 600 without its answer. 10 s outlasts four
// losses in a row at timers of 0.6 s.
constexpr int CloseWaitS = 10;
// The loop's own step for ramping and steering: fine enough that 1,000 joins per second go out
// 10 at a time instead of in one burst per second.
constexpr int StepMs = 10;
// A bot late with its commands catches up on at most this much of the delay: a bot stopped or
// starved for seconds resumes at its rate instead of sending the whole stall's commands at once.
constexpr int64_t SteerCatchUpNs = 100'000'000;
// A command shows in the first tick after the server reads it: within a tick (200 ms) and the way
// there and back. One not seen in a frame that came 1 s (five ticks) after it was sent was lost; a
// younger one may be on its way still, and is left unjudged.
constexpr int64_t SettleNs = 1'000'000'000;
// Progress is redrawn this often on a terminal; a log file gets one line a second.
constexpr int TtyProgressMs = 250;
// Numbers we ask for in the join request cycle through the 16 bits the id keeps of them.
constexpr uint32_t JoinNumbers = 65536;

struct Opts {
    std::string host = "127.0.0.1";
    uint16_t port = 0; // 0: the server's own port
    long players = 0;
    double ramp = DefaultRamp;
    double duration = DefaultDuration;
    double cmdrate = DefaultCmdRate;
    int srcips = 0;        // 0: let the kernel choose the source address
    bool tls = false;      // every connection through TLS, as a browser on https does
    bool insecure = false; // TLS without checking the certificate (a self-signed one)
    std::string sni;       // the name sent and checked in TLS; empty: the host
    bool json = false;
    bool help = false;
};

// Parses the command line. Returns an empty string on success, else the reason for the usage
// message; never exits.
std::string parseopts(int argc, char **argv, Opts &o);
extern const char *const usage;

// Errors a bot can meet, by kind. SOCKET to CLOSEFRAME, and NOCLOSE, end that bot's session;
// after the others it plays on.
namespace Ek {
constexpr int SOCKET = 0;      // socket() or bind() failed: out of descriptors or addresses
constexpr int CONNECT = 1;     // the TCP connection was refused or failed
constexpr int SEND = 2;        // a request or frame could not be sent
constexpr int TIMEOUT = 3;     // a handshake phase made no progress in time
constexpr int JOINREPLY = 4;   // the join reply is not a 200 with "Hello, <id>"
constexpr int UPGRADE = 5;     // the upgrade reply is not a 101
constexpr int ACCEPT = 6;      // the 101 carries a wrong Sec-WebSocket-Accept, or none
constexpr int READ = 7;        // a read failed (reset)
constexpr int CLOSED = 8;      // the server ended the connection during play
constexpr int FRAME = 9;       // a server frame masked, fragmented or oversized
constexpr int CLOSEFRAME = 10; // the server sent a close frame during play
constexpr int OPCODE = 11;     // a binary or continuation frame
constexpr int RDLENGTH = 12;   // roomdata outside 69..79 bytes
constexpr int RDWINDOW = 13;   // a window byte outside 0x20..0x3F
constexpr int RDTAIL = 14;     // the tail is not seven numbers in their ranges, closed by ';'
constexpr int RDID = 15;       // the tail's id bytes are not the number we joined with
constexpr int BACKLOG = 16;    // a command was dropped: the socket would not take it
constexpr int NOCLOSE = 17;    // our close frame got no close frame and end of stream back
constexpr int TLS = 18;        // the TLS handshake failed, or a TLS record was bad
constexpr int ORDER = 19;      // a frame's velocity is none that our commands could have left
constexpr int COUNT = 20;
} // namespace Ek
extern const std::array<const char *, Ek::COUNT> errnames;

// Log-linear histogram of microsecond values: exact below 2048 us, then 1024 buckets per power
// of two (0.1 % wide), up to 2^36 us. Fixed size, so recording never allocates.
constexpr int HistBits = 10;
constexpr size_t HistLinear = size_t{2} << HistBits;
constexpr int HistTopBit = 36;
constexpr size_t HistBuckets = HistLinear + (HistTopBit - HistBits - 1) * (size_t{1} << HistBits);
struct Hist {
    std::array<uint64_t, HistBuckets> hn{};
    uint64_t hcount = 0;
    uint64_t hmax = 0; // exact, in us
};
void histadd(Hist &h, uint64_t us);
// The value below which a fraction p of the samples lie, as the middle of its bucket; 0 if empty.
double histpct(const Hist &h, double p);

// Reading a server frame from the front of a byte run, in place: the head is the core's readhead,
// and the payload stays where it is, at p + hlen.
namespace Fs {
constexpr int MORE = 0;  // not whole yet
constexpr int FRAME = 1; // whole: hlen + plen bytes
constexpr int BAD = 2;   // masked, reserved bits, not final, a 64-bit length, a control frame
                         // over 125 bytes, or longer than `maxlen` in all
} // namespace Fs
struct Scan {
    int fs = Fs::MORE;
    uint8_t opcode = 0; // FRAME: the frame's opcode,
    size_t hlen = 0;    // the length of its head
    size_t plen = 0;    // and that of its payload
};
Scan scanframe(const uint8_t *p, size_t n, size_t maxlen);

// A player's velocity: vx and vy each -Speed, 0 or +Speed, as one of 9 states, 3 * (vx's sign + 1)
// + (vy's sign + 1). A fresh player stands still.
constexpr uint8_t Still = 4;
uint8_t vstate(long vx, long vy);

// Checks one roomdata payload; `num` is the number we joined with, which the tail's id bytes
// must repeat. Returns -1 when the payload is well formed, else the Ek kind of the first fault.
// `vel`, when given, gets the tail's velocity (vstate) of a well-formed payload.
int checkroomdata(const uint8_t *p, size_t n, uint32_t num, uint8_t *vel = nullptr);

// The join reply, read to the server's close: a 200 whose body is "Hello, <id>" and whose id
// keeps our number in its low 16 bits. Returns false when it is anything else.
bool parsejoin(std::string_view reply, uint32_t num, uint32_t &pid);

// A complete upgrade reply head (through its blank line). Returns -1 when it is a 101 whose
// Sec-WebSocket-Accept equals `accept`, else Ek::UPGRADE or Ek::ACCEPT.
int checkupgrade(std::string_view head, std::string_view accept);

// The join and upgrade requests; `hostport` is the Host header's value.
std::string joinrequest(std::string_view hostport, uint32_t num);
std::string upgraderequest(std::string_view hostport, uint32_t pid, std::string_view key);

// A final, masked client frame of `len` <= 125 payload bytes, written to `out` (room for
// len + 6 bytes); `mask` is the 4-byte key. Returns the frame's length.
size_t maskedframe(uint8_t opcode, const uint8_t *payload, size_t len, uint32_t mask, uint8_t *out);

// One bot's frames against what it was owed. A bot is owed one frame per tick, at its first
// frame's phase, up to one tick before the stop: the last tick's frames may still be on their
// way then (a tick takes a good part of its interval to reach every player, and its phase wanders
// by milliseconds), so neither side counts that tick. A frame pays when it arrived no later than
// half a tick after the last one owed; `recent` holds the arrival stamps of the bot's last
// frames (up to RecentFrames of them, in any order), `received` counts them all.
constexpr size_t RecentFrames = 4;
struct Owed {
    int64_t owed = 0;
    int64_t paid = 0;
};
Owed owedframes(int64_t first, int64_t stop, int64_t tick, int64_t received, const int64_t *recent,
                size_t nrecent);

// One bot's commands that no frame has shown yet. The server applies a bot's commands in order
// and each frame shows the velocity after some of them, never fewer than the frame before. So a
// frame names exactly which commands it shows, as long as the velocities from the last one seen
// (lbase) to the newest sent are all different: pickcmd keeps them so. That bounds the window
// too: 9 velocities in all, so at most 8 commands wait behind lbase, and 8 slots never fill.
constexpr size_t LedgerSlots = 8;
struct Ledger {
    uint8_t lbase = Still;                    // the velocity after the last command a frame showed
    uint8_t ln = 0;                           // commands sent since, none shown yet
    std::array<uint8_t, LedgerSlots> lvel{};  // the velocity after each, oldest first
    std::array<int64_t, LedgerSlots> lsent{}; // when each was sent, ns on the frames' clock
    int64_t llast = 0;                        // the last frame's arrival; 0 before the first
};

// A command letter whose velocity differs from every one in the window, so never a no-op, drawn
// with `r` from all that qualify; 0 when none does and the send must wait for a frame.
uint8_t pickcmd(const Ledger &l, uint64_t r);
// Records a command pickcmd chose, sent at `t`.
void ledgersend(Ledger &l, uint8_t cmd, int64_t t);

struct Shown {
    bool inorder = true;    // false: the velocity is none in the window, and nothing is settled
    uint8_t applied = 0;    // 1 when the frame shows newer commands: the newest of them
    uint8_t superseded = 0; // the older ones, overtaken by it within one tick
};
// Settles what a frame with velocity `vel`, arrived at `t`, shows; each command it shows adds its
// latency (arrival less sending, us) to `lat`.
Shown ledgerframe(Ledger &l, uint8_t vel, int64_t t, Hist &lat);

struct Unshown {
    uint64_t missing = 0;   // sent at least SettleNs before the last frame: lost
    uint64_t unsettled = 0; // sent later: perhaps on their way still
};
// The commands no frame showed by the end, judged against the bot's last frame.
Unshown ledgerend(const Ledger &l);

// When a bot's next command is due (monotonic ns) once it has dealt with the one due at `due`, at
// `now`: the next of its slots, one every `interval` at its own phase. A late bot makes up the
// slots of the last SteerCatchUpNs at most; one that held its send (`held`) tries again at its next
// slot after `now`, so that held bots, freed by one tick's frames, do not all send at once.
int64_t nextdue(int64_t due, int64_t now, int64_t interval, bool held);

struct Report {
    std::string target; // host:port
    long wanted = 0;
    long up = 0;        // bots that reached play
    long connected = 0; // still playing when the run ended
    double ramp = 0, duration = 0, cmdrate = 0;
    double elapsed = 0;      // seconds, first join to stop
    double expected = 0;     // frames owed (owedframes), summed over the bots
    uint64_t received = 0;   // roomdata frames
    uint64_t paid = 0;       // of them, those that paid what was owed (owedframes), summed
    uint64_t framereads = 0; // reads that brought a roomdata frame
    uint64_t batched = 0;    // of them, those that brought more than one
    uint64_t commands = 0;   // command frames sent
    uint64_t applied = 0;    // shown by a frame as the newest command it shows
    uint64_t superseded = 0; // shown by a frame only through a newer one
    uint64_t missing = 0;    // never shown, though sent SettleNs before the bot's last frame
    uint64_t unsettled = 0;  // never shown, and sent later than that
    uint64_t held = 0;       // sends put off because every command would have repeated a velocity
                             // still awaiting its frame
    uint64_t stampedreads = 0, plainreads = 0;
    double cpupct = 0;              // the bot's own CPU time over the run, % of one core
    long rsskib = 0;                // the bot's peak resident memory
    const Hist *gaps = nullptr;     // between a bot's frames, by the kernel's arrival stamps
    const Hist *readgaps = nullptr; // the same, by when the bot's reads returned them
    const Hist *effects = nullptr;  // from a command's send to the arrival of a frame showing it
    const Hist *handshakes = nullptr;
    std::array<uint64_t, Ek::COUNT> errors{};
    std::array<std::string, Ek::COUNT> firstmsg{}; // the first system error text of each kind
};
// True when every bot came up, stayed to the end, met no error and lost no command.
bool reportok(const Report &r);
void printtable(std::ostream &os, const Report &r);
void printjson(std::ostream &os, const Report &r);
