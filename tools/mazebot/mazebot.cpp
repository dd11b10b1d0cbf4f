// mazebot: many players from one process and one event loop, each a plain non-blocking socket,
// or with --tls an OpenSSL connection over one. This file moves bytes and reads clocks; botcore
// judges them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/event_struct.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base64.h"
#include "botcore.h"
#include "consts.h"
#include "frame.h"
#include "handshake.h"

namespace Bs {
constexpr uint8_t IDLE = 0;       // not started yet
constexpr uint8_t JOINCONN = 1;   // connecting for the join
constexpr uint8_t JOINREAD = 2;   // join sent; the reply is read up to the server's close
constexpr uint8_t WSCONN = 3;     // connecting for the WebSocket
constexpr uint8_t WSREAD = 4;     // upgrade sent; waiting for the 101
constexpr uint8_t UP = 5;         // playing
constexpr uint8_t CLOSING = 6;    // our close frame is out; waiting for the server's
constexpr uint8_t CLOSEDRAIN = 7; // the server's close frame came; waiting for its end of stream
constexpr uint8_t DONE = 8;       // socket closed, cleanly or after an error
} // namespace Bs

struct Run;

struct Bot {
    event bevent; // assigned afresh for each socket; embedded, so a bot needs no allocation of its own
    Run *brun = nullptr;
    int bfd = -1;
    SSL *bssl = nullptr; // with --tls: the connection's TLS state, from connect to close
    uint8_t bstate = Bs::IDLE;
    uint8_t boutlen = 0;
    uint16_t blen = 0; // bytes held in bbuf
    uint32_t bidx = 0;
    uint32_t bpid = 0;
    // Wall-clock ns, the kernel's arrival stamps' own clock, so that one bot's times compare.
    int64_t bstart = 0;                 // the join's connect
    int64_t bup = 0;                    // the 101 arrived; 0 while it has not
    int64_t bfirst = 0;                 // the first roomdata arrived; 0 before it
    int64_t blast = 0;                  // the previous roomdata arrived; 0 before the first
    int64_t blastread = 0;              // and the bot's read returned it
    int64_t brecv = 0;                  // roomdata frames counted
    int64_t brecent[RecentFrames] = {}; // the last frames' arrival stamps, frame n at n % RecentFrames
    Ledger bledger;                     // commands sent that no frame has shown yet
    bool bheld = false; // the command due now waits for a frame: every one would repeat a velocity
    char bkey[24];
    uint8_t bout[16]; // frame bytes the socket did not take at once; commands are 7 bytes
    uint8_t bbuf[BotBuf];
};

struct Run {
    Opts o;
    event_base *eb = nullptr;
    event *step = nullptr;
    event *sigint = nullptr;
    event *sigterm = nullptr;
    const timeval *phasetv = nullptr; // a common timeout: a queue, not a heap, for thousands of bots
    sockaddr_storage dst{};
    socklen_t dstlen = 0;
    std::string hostport;
    SSL_CTX *tls = nullptr; // with --tls
    std::string sni;        // the name checked in the certificate (and sent, unless an address)
    bool sniip = false;
    std::unique_ptr<Bot[]> bots;
    long launched = 0, inflight = 0, connected = 0, closing = 0;
    int64_t t0 = 0, tplay = 0, tstop = 0, tprogress = 0; // monotonic ns
    int64_t tstopwall = 0; // wall-clock ns: frames stamped later are not counted
    int64_t interval = 0;  // ns between one bot's commands; 0: no commands
    // When each bot's next command is due, monotonic ns; INT64_MAX while it is not playing. Apart
    // from the bots, so that the step's look at every one of them reads one small array.
    std::vector<int64_t> due;
    bool tty = false;
    bool stopping = false;
    std::mt19937_64 rng{std::random_device{}()};
    Hist gaps;
    Hist readgaps;
    Hist effects;
    Hist handshakes;
    Report r;
};

static int64_t clockns(clockid_t c) {
    timespec ts;
    clock_gettime(c, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

static uint32_t joinnum(const Bot &b) {
    return b.bidx % JoinNumbers;
}

// Reply bytes fit for one line of a report: control bytes escaped, cut at 80.
static std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 80)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return s.size() > 80 ? out + "..." : out;
}

static void onbot(evutil_socket_t, short what, void *arg);

static void closebot(Bot &b) {
    if (b.bfd < 0)
        return;
    event_del(&b.bevent);
    // No close_notify: the server has closed, or the run is over and the socket goes anyway.
    if (b.bssl)
        SSL_free(b.bssl);
    b.bssl = nullptr;
    close(b.bfd);
    b.bfd = -1;
}

// send() and recv(), through TLS when the bot has it. TLS's "try again" in either direction is
// EAGAIN: the bot waits for its socket as it would anyway, and OpenSSL redoes what it needs.
static ssize_t bsend(Bot &b, const void *p, size_t n) {
    if (!b.bssl)
        return send(b.bfd, p, n, MSG_NOSIGNAL);
    ERR_clear_error();
    int k = SSL_write(b.bssl, p, static_cast<int>(n));
    if (k > 0)
        return k;
    int e = SSL_get_error(b.bssl, k);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
        errno = EAGAIN;
    else if (e != SSL_ERROR_SYSCALL || errno == 0)
        errno = EPROTO;
    return -1;
}

static ssize_t brecv(Bot &b, void *p, size_t n) {
    if (!b.bssl)
        return recv(b.bfd, p, n, 0);
    ERR_clear_error();
    int k = SSL_read(b.bssl, p, static_cast<int>(n));
    if (k > 0)
        return k;
    int e = SSL_get_error(b.bssl, k);
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0; // close_notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) a bare end of stream
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        errno = EAGAIN;
    else if (e != SSL_ERROR_SYSCALL || errno == 0)
        errno = EPROTO;
    return -1;
}

// Whether TLS holds decrypted bytes the socket will not announce again.
static bool pending(const Bot &b) {
    return b.bssl && SSL_pending(b.bssl) > 0;
}

// Ends a bot's session for good, counting the error by kind; the first occurrence of each
// kind keeps its system error text or a glimpse of the bytes that broke it.
static void fail(Run &run, Bot &b, int kind, int err, std::string_view detail = {}) {
    run.r.errors[kind]++;
    std::string &msg = run.r.firstmsg[kind];
    if (msg.empty())
        msg = err ? strerror(err) : printable(detail);
    switch (b.bstate) {
    case Bs::JOINCONN:
    case Bs::JOINREAD:
    case Bs::WSCONN:
    case Bs::WSREAD:
        run.inflight--;
        break;
    case Bs::UP:
        run.connected--;
        break;
    case Bs::CLOSING:
    case Bs::CLOSEDRAIN:
        run.closing--;
        break;
    }
    closebot(b);
    b.bstate = Bs::DONE;
}

static void arm(Run &run, Bot &b, short what, const timeval *tv) {
    event_del(&b.bevent);
    event_assign(&b.bevent, run.eb, b.bfd, what, onbot, &b);
    event_add(&b.bevent, tv);
}

// Starts a connection for the join (JOINCONN) or the WebSocket (WSCONN).
static void opensock(Run &run, Bot &b, uint8_t state) {
    b.bstate = state;
    b.blen = 0;
    int fd = socket(run.dst.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(run, b, Ek::SOCKET, errno);
    b.bfd = fd;
    event_assign(&b.bevent, run.eb, fd, EV_WRITE, onbot, &b);
    int one = 1;
    // A command is one 7-byte frame that must not wait for the ACK of the one before.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel stamps each segment as it arrives, so a busy loop here does not stretch the gaps.
    if (state == Bs::WSCONN)
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    if (run.o.srcips) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + b.bidx % run.o.srcips);
        // The port is then picked at connect() for the whole 4-tuple, not reserved per address.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) < 0)
            return fail(run, b, Ek::SOCKET, errno);
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&run.dst), run.dstlen) < 0 && errno != EINPROGRESS)
        return fail(run, b, Ek::CONNECT, errno);
    event_add(&b.bevent, run.phasetv);
}

static void launch(Run &run, Bot &b) {
    run.inflight++;
    b.bstart = clockns(CLOCK_REALTIME);
    opensock(run, b, Bs::JOINCONN);
}

// Flushes what the socket refused earlier. Returns false if the bot has ended.
static bool flushout(Run &run, Bot &b) {
    if (b.boutlen == 0)
        return true;
    ssize_t k = bsend(b, b.bout, b.boutlen);
    if (k < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        fail(run, b, Ek::SEND, errno);
        return false;
    }
    std::memmove(b.bout, b.bout + k, b.boutlen - k);
    b.boutlen = static_cast<uint8_t>(b.boutlen - k);
    return true;
}

namespace Sent {
constexpr int OUT = 0;     // written or queued behind earlier bytes
constexpr int DROPPED = 1; // no room: counted as backlog, the stream stays whole
constexpr int ENDED = 2;   // the bot has ended
} // namespace Sent

// Sends one masked frame; a part the socket does not take waits in bout.
static int sendframe(Run &run, Bot &b, uint8_t opcode, const uint8_t *p, size_t len) {
    uint8_t f[6 + 125];
    size_t n = maskedframe(opcode, p, len, static_cast<uint32_t>(run.rng()), f);
    if (!flushout(run, b))
        return Sent::ENDED;
    size_t k = 0;
    if (b.boutlen == 0) {
        ssize_t w = bsend(b, f, n);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail(run, b, Ek::SEND, errno);
            return Sent::ENDED;
        }
        k = w < 0 ? 0 : static_cast<size_t>(w);
    }
    if (k == n)
        return Sent::OUT;
    if (b.boutlen + (n - k) > sizeof b.bout) {
        if (k == 0) {
            run.r.errors[Ek::BACKLOG]++;
            return Sent::DROPPED;
        }
        // Half a frame is on the wire and the rest does not fit: the stream cannot be kept whole.
        fail(run, b, Ek::BACKLOG, 0, "socket full in the middle of a frame");
        return Sent::ENDED;
    }
    std::memcpy(b.bout + b.boutlen, f + k, n - k);
    b.boutlen = static_cast<uint8_t>(b.boutlen + (n - k));
    return Sent::OUT;
}

static void sendrequest(Run &run, Bot &b);

// One step of the TLS handshake; the socket's next event brings the next, until the request goes.
static void tlsstep(Run &run, Bot &b) {
    ERR_clear_error();
    int k = SSL_connect(b.bssl);
    if (k == 1)
        return sendrequest(run, b);
    int e = SSL_get_error(b.bssl, k);
    if (e == SSL_ERROR_WANT_READ)
        return arm(run, b, EV_READ, run.phasetv);
    if (e == SSL_ERROR_WANT_WRITE)
        return arm(run, b, EV_WRITE, run.phasetv);
    char msg[256] = "TLS handshake failed";
    if (unsigned long err = ERR_get_error())
        ERR_error_string_n(err, msg, sizeof msg);
    fail(run, b, Ek::TLS, e == SSL_ERROR_SYSCALL ? errno : 0, msg);
}

static void onconnected(Run &run, Bot &b) {
    if (b.bssl)
        return tlsstep(run, b);
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(b.bfd, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0)
        err = errno;
    if (err)
        return fail(run, b, Ek::CONNECT, err);
    if (run.tls) {
        b.bssl = SSL_new(run.tls);
        if (!b.bssl || !SSL_set_fd(b.bssl, b.bfd))
            return fail(run, b, Ek::TLS, 0, "SSL_new failed");
        // A name goes out as SNI; an address may not, and is checked as one.
        if (!run.sniip)
            SSL_set_tlsext_host_name(b.bssl, run.sni.c_str());
        if (!run.o.insecure) {
            X509_VERIFY_PARAM *vp = SSL_get0_param(b.bssl);
            if (run.sniip)
                X509_VERIFY_PARAM_set1_ip_asc(vp, run.sni.c_str());
            else
                X509_VERIFY_PARAM_set1_host(vp, run.sni.c_str(), 0);
        }
        return tlsstep(run, b);
    }
    sendrequest(run, b);
}

static void sendrequest(Run &run, Bot &b) {
    std::string req;
    if (b.bstate == Bs::JOINCONN) {
        req = joinrequest(run.hostport, joinnum(b));
    } else {
        char raw[16];
        for (char &c : raw)
            c = static_cast<char>(run.rng());
        std::string key = base64_encode(std::string_view(raw, sizeof raw));
        std::memcpy(b.bkey, key.data(), sizeof b.bkey);
        req = upgraderequest(run.hostport, b.bpid, key);
    }
    ssize_t n = bsend(b, req.data(), req.size());
    if (n != static_cast<ssize_t>(req.size()))
        return fail(run, b, Ek::SEND, n < 0 ? errno : 0, "request cut short");
    b.bstate = b.bstate == Bs::JOINCONN ? Bs::JOINREAD : Bs::WSREAD;
    arm(run, b, EV_READ | EV_PERSIST, run.phasetv);
}

// The join reply is whole when the server closes; closing first would leave our port in TIME_WAIT.
static void onjoinreply(Run &run, Bot &b) {
    for (;;) {
        size_t space = BotBuf - b.blen;
        std::string_view got(reinterpret_cast<const char *>(b.bbuf), b.blen);
        if (space == 0)
            return fail(run, b, Ek::JOINREPLY, 0, got);
        ssize_t n = brecv(b, b.bbuf + b.blen, space);
        if (n > 0) {
            b.blen = static_cast<uint16_t>(b.blen + n);
            continue;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            return fail(run, b, Ek::READ, errno);
        }
        uint32_t pid = 0;
        if (!parsejoin(got, joinnum(b), pid))
            return fail(run, b, Ek::JOINREPLY, 0, got.empty() ? "closed without a reply" : got);
        closebot(b);
        b.bpid = pid;
        return opensock(run, b, Bs::WSCONN);
    }
}

// Takes the 101 and every whole frame from bbuf; `stamp` is the read's arrival time, `readtime`
// when the read returned (the same with TLS). Returns false if the bot has ended.
static bool consume(Run &run, Bot &b, int64_t stamp, int64_t readtime) {
    std::string_view in(reinterpret_cast<const char *>(b.bbuf), b.blen);
    size_t at = 0;
    if (b.bstate == Bs::WSREAD) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (b.blen < BotBuf)
                return true;
            fail(run, b, Ek::UPGRADE, 0, in);
            return false;
        }
        at = end + 4;
        int e = checkupgrade(in.substr(0, at), acceptvalue(std::string_view(b.bkey, sizeof b.bkey)));
        if (e >= 0) {
            fail(run, b, e, 0, in.substr(0, at));
            return false;
        }
        histadd(run.handshakes, stamp > b.bstart ? static_cast<uint64_t>(stamp - b.bstart) / 1000 : 0);
        b.bup = stamp;
        b.bstate = Bs::UP;
        run.inflight--;
        run.connected++;
        run.r.up++;
        // Each bot at its own phase, so that commands go out spread over the interval.
        if (run.interval)
            run.due[b.bidx] = clockns(CLOCK_MONOTONIC) + static_cast<int64_t>(run.rng() % run.interval);
        // Play has no deadline. Assigned afresh: a persistent event re-adding it without one would
        // keep the handshake's timeout and renew it on every read, failing every bot of a server
        // that was silent for that long.
        arm(run, b, EV_READ | EV_PERSIST, nullptr);
    }
    int rooms = 0;
    while (at < b.blen) {
        Scan s = scanframe(b.bbuf + at, b.blen - at, BotBuf);
        if (s.fs == Fs::MORE)
            break;
        if (s.fs == Fs::BAD) {
            fail(run, b, Ek::FRAME, 0, in.substr(at, 4));
            return false;
        }
        const uint8_t *pl = b.bbuf + at + s.hlen;
        at += s.hlen + s.plen;
        switch (s.opcode) {
        case Op::TEXT: {
            uint8_t vel = Still;
            int e = checkroomdata(pl, s.plen, joinnum(b), &vel);
            // What a frame shows of our commands counts whenever it came: a tick after the stop
            // may still settle the last of them.
            if (e < 0) {
                Shown sh = ledgerframe(b.bledger, vel, stamp, run.effects);
                run.r.applied += sh.applied;
                run.r.superseded += sh.superseded;
                std::string_view tail(reinterpret_cast<const char *>(pl) + 49, s.plen - 49);
                if (!sh.inorder && run.r.errors[Ek::ORDER]++ == 0)
                    run.r.firstmsg[Ek::ORDER] = "tail " + printable(tail);
            }
            // Frames that arrived before the stop but were read after it still count; later
            // ticks were not expected.
            if (b.bstate != Bs::UP && stamp > run.tstopwall)
                break;
            ++rooms;
            run.r.received++;
            b.brecent[b.brecv++ % RecentFrames] = stamp;
            if (e >= 0)
                run.r.errors[e]++;
            // A wall clock set back meanwhile would give a negative gap; it counts as none.
            if (b.blast) {
                histadd(run.gaps, stamp > b.blast ? static_cast<uint64_t>(stamp - b.blast) / 1000 : 0);
                histadd(run.readgaps,
                        readtime > b.blastread ? static_cast<uint64_t>(readtime - b.blastread) / 1000 : 0);
            } else {
                b.bfirst = stamp;
            }
            b.blast = stamp;
            b.blastread = readtime;
            break;
        }
        case Op::PING:
            // RFC 6455 5.5.3: the pong carries the ping's data back.
            if (sendframe(run, b, Op::PONG, pl, s.plen) == Sent::ENDED)
                return false;
            break;
        case Op::PONG:
            break;
        case Op::CLOSE:
            if (b.bstate == Bs::CLOSING) {
                b.bstate = Bs::CLOSEDRAIN;
                break;
            }
            fail(run, b, Ek::CLOSEFRAME, 0, std::string_view(reinterpret_cast<const char *>(pl), s.plen));
            return false;
        default:
            run.r.errors[Ek::OPCODE]++;
        }
    }
    if (rooms > 0)
        run.r.framereads++;
    if (rooms > 1)
        run.r.batched++;
    std::memmove(b.bbuf, b.bbuf + at, b.blen - at);
    b.blen = static_cast<uint16_t>(b.blen - at);
    return flushout(run, b);
}

static void onwsread(Run &run, Bot &b) {
    for (;;) {
        size_t space = BotBuf - b.blen; // consume leaves less than one frame, which scanframe bounds
        iovec iov{b.bbuf + b.blen, space};
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        // TLS reads the socket itself, so its frames get the clock's time, not the kernel's stamp.
        ssize_t n = b.bssl ? brecv(b, iov.iov_base, space) : recvmsg(b.bfd, &m, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            return fail(run, b, Ek::READ, errno);
        }
        if (n == 0) {
            if (b.bstate == Bs::CLOSEDRAIN) { // the closing handshake is complete
                run.closing--;
                closebot(b);
                b.bstate = Bs::DONE;
                return;
            }
            if (b.bstate == Bs::CLOSING)
                return fail(run, b, Ek::NOCLOSE, 0, "end of stream without a close frame");
            if (b.bstate == Bs::WSREAD) {
                std::string_view got(reinterpret_cast<const char *>(b.bbuf), b.blen);
                return fail(run, b, Ek::UPGRADE, 0, got.empty() ? "closed without a reply" : got);
            }
            return fail(run, b, Ek::CLOSED, 0, "end of stream");
        }
        // Frames held behind a lost segment keep their own arrival stamps, so the kernel's stamps
        // alone would hide the wait a player sees: the read's time is taken as well.
        int64_t readtime = clockns(CLOCK_REALTIME), stamp = 0;
        for (cmsghdr *c = b.bssl ? nullptr : CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stamp = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
            }
        }
        if (stamp) {
            run.r.stampedreads++;
        } else {
            stamp = readtime; // the same clock as the kernel's stamps
            run.r.plainreads++;
        }
        b.blen = static_cast<uint16_t>(b.blen + n);
        if (!consume(run, b, stamp, readtime))
            return;
        // A short read drained the socket; the loop wakes us again for the next frame.
        if (static_cast<size_t>(n) < space && !pending(b))
            return;
    }
}

static void onbot(evutil_socket_t, short what, void *arg) {
    Bot &b = *static_cast<Bot *>(arg);
    Run &run = *b.brun;
    if (what & EV_TIMEOUT) {
        static const char *const phase[] = {"", "connecting for the join", "waiting for the join reply",
                                            "connecting for the WebSocket", "waiting for the 101"};
        return fail(run, b, Ek::TIMEOUT, 0, b.bstate <= Bs::WSREAD ? phase[b.bstate] : "");
    }
    switch (b.bstate) {
    case Bs::JOINCONN:
    case Bs::WSCONN:
        return onconnected(run, b);
    case Bs::JOINREAD:
        return onjoinreply(run, b);
    case Bs::WSREAD:
    case Bs::UP:
    case Bs::CLOSING:
    case Bs::CLOSEDRAIN:
        return onwsread(run, b);
    }
}

static uint64_t errtotal(const Run &run) {
    uint64_t t = 0;
    for (uint64_t e : run.r.errors)
        t += e;
    return t;
}

static void progress(Run &run, int64_t now, bool last) {
    double el = static_cast<double>(now - run.t0) / 1e9;
    double frac;
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(1);
    if (!run.tplay) {
        frac = static_cast<double>(run.launched) / static_cast<double>(run.o.players);
        line << "joining " << run.launched << "/" << run.o.players << ", " << run.r.up << " up, "
             << run.inflight << " in flight";
    } else if (!run.stopping) {
        double played = static_cast<double>(now - run.tplay) / 1e9;
        frac = run.o.duration > 0 ? std::min(1.0, played / run.o.duration) : 1;
        line << "playing " << played << "/" << run.o.duration << " s, " << run.connected << " of " << run.r.up
             << " up still connected";
    } else {
        frac = 1;
        line << "closing, " << run.closing << " left";
    }
    line << " | " << run.r.received << " frames | " << errtotal(run) << " errors | " << el << " s";
    if (run.tty) {
        constexpr int width = 24;
        int fill = static_cast<int>(frac * width);
        // Appended piece by piece: GCC 12 at -O3 reads the chain of + as an overlapping copy.
        std::string bar = "[";
        bar.append(fill, '#').append(width - fill, '-').append("] ");
        // Redrawn in place: carriage return, then erase to the end of the line.
        std::cerr << "\r\033[K" << bar << line.str() << (last ? "\n" : "") << std::flush;
    } else {
        std::cerr << line.str() << "\n" << std::flush;
    }
}

// Ends play: counts the frames each bot was owed, then closes every session with a close frame.
static void stop(Run &run) {
    run.stopping = true;
    run.tstop = clockns(CLOCK_MONOTONIC);
    run.tstopwall = clockns(CLOCK_REALTIME);
    run.r.connected = run.connected;
    for (long i = 0; i < run.launched; ++i) {
        Bot &b = run.bots[i];
        if (b.bstate != Bs::UP) {
            if (b.bstate != Bs::DONE) { // a handshake cut short by an early stop: not up, no error
                run.inflight--;
                closebot(b);
                b.bstate = Bs::DONE;
            }
            continue;
        }
        static const uint8_t normal[] = {0x03, 0xE8}; // 1000: the purpose is fulfilled
        if (sendframe(run, b, Op::CLOSE, normal, sizeof normal) == Sent::ENDED)
            continue;
        run.connected--;
        run.closing++;
        b.bstate = Bs::CLOSING;
        // Ticks still arriving would renew a timeout on the event: onstep holds the deadline.
        arm(run, b, EV_READ | EV_PERSIST, nullptr);
    }
}

// After the close wait, sessions still closing count as unanswered; then the loop ends.
static void endclosing(Run &run, int64_t now) {
    if (run.closing > 0 && now - run.tstop < int64_t{CloseWaitS} * 1000000000)
        return;
    for (long i = 0; i < run.launched; ++i) {
        Bot &b = run.bots[i];
        if (b.bstate == Bs::CLOSING || b.bstate == Bs::CLOSEDRAIN)
            fail(run, b, Ek::NOCLOSE, 0,
                 b.bstate == Bs::CLOSING ? "no close frame in answer to ours"
                                         : "no end of stream after the close frames");
    }
    event_base_loopbreak(run.eb);
}

// Each bot whose command is due sends one, at most one per step: the bots' phases spread the
// sends over the interval, and a late bot catches up a step at a time.
static void steer(Run &run, int64_t now) {
    if (!run.interval)
        return;
    for (long i = 0; i < run.launched; ++i) {
        int64_t &due = run.due[i];
        if (due > now)
            continue;
        Bot &b = run.bots[i];
        if (b.bstate != Bs::UP) {
            due = INT64_MAX;
            continue;
        }
        uint8_t c = pickcmd(b.bledger, run.rng());
        if (!c) {
            // Counted once, and tried again at the bot's next slot rather than on the next frame:
            // a tick's frames reach every bot within milliseconds, and all held bots would send at once.
            run.r.held += !b.bheld;
            b.bheld = true;
            due = nextdue(due, now, run.interval, true);
            continue;
        }
        int64_t t = clockns(CLOCK_REALTIME); // the frames' clock, so that their arrivals compare
        int sent = sendframe(run, b, Op::TEXT, &c, 1);
        if (sent == Sent::ENDED)
            continue;
        if (sent == Sent::OUT) {
            run.r.commands++;
            ledgersend(b.bledger, c, t);
        }
        due = nextdue(due, now, run.interval, false);
        b.bheld = false;
    }
}

static void onstep(evutil_socket_t, short, void *arg) {
    Run &run = *static_cast<Run *>(arg);
    int64_t now = clockns(CLOCK_MONOTONIC);
    int every = run.tty ? TtyProgressMs : 1000;
    if (now - run.tprogress >= int64_t{every} * 1000000) {
        run.tprogress = now;
        progress(run, now, false);
    }
    if (run.stopping)
        return endclosing(run, now);
    // Joins follow the clock, not the callbacks: a late step catches up at once.
    double due = std::floor(static_cast<double>(now - run.t0) / 1e9 * run.o.ramp) + 1;
    long target = static_cast<long>(std::min(due, static_cast<double>(run.o.players)));
    while (run.launched < target)
        launch(run, run.bots[run.launched++]);
    if (!run.tplay && run.launched == run.o.players && run.inflight == 0)
        run.tplay = now;
    steer(run, now);
    // Nobody left to play: waiting out the duration would only delay the report.
    bool deserted = run.tplay && run.connected == 0;
    if (deserted || (run.tplay && static_cast<double>(now - run.tplay) / 1e9 >= run.o.duration)) {
        stop(run);
        endclosing(run, now);
    }
}

// Interrupted or terminated: stop early, still with the close frames and the report.
static void onsignal(evutil_socket_t, short, void *arg) {
    Run &run = *static_cast<Run *>(arg);
    if (run.stopping) { // a second signal: no more waiting for close frames
        event_base_loopbreak(run.eb);
        return;
    }
    stop(run);
}

static bool resolve(Run &run) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string port = std::to_string(run.o.port);
    if (int e = getaddrinfo(run.o.host.c_str(), port.c_str(), &hints, &res); e != 0) {
        std::cerr << "mazebot: cannot resolve " << run.o.host << ": " << gai_strerror(e) << "\n";
        return false;
    }
    std::memcpy(&run.dst, res->ai_addr, res->ai_addrlen);
    run.dstlen = res->ai_addrlen;
    freeaddrinfo(res);
    if (run.o.srcips && run.dst.ss_family != AF_INET) {
        std::cerr << "mazebot: --src-ips binds to 127.0.0.x and needs an IPv4 server address\n";
        return false;
    }
    bool v6literal = run.o.host.find(':') != std::string::npos;
    run.hostport = (v6literal ? "[" + run.o.host + "]" : run.o.host) + ":" + port;
    return true;
}

// The TLS context every bot's connections share: the system's trusted roots, the host name
// checked unless --insecure, TLS 1.2 at least (what the proxy offers).
static bool mktls(Run &run) {
    run.tls = SSL_CTX_new(TLS_client_method());
    if (!run.tls) {
        std::cerr << "mazebot: cannot set up TLS\n";
        return false;
    }
    SSL_CTX_set_min_proto_version(run.tls, TLS1_2_VERSION);
    // Partial writes keep a full socket from blocking a frame; the bot retries from its own queue.
    SSL_CTX_set_mode(run.tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The join reply ends with the proxy's close; without close_notify first that is still the end.
    SSL_CTX_set_options(run.tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (run.o.insecure) {
        SSL_CTX_set_verify(run.tls, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(run.tls, SSL_VERIFY_PEER, nullptr);
        if (!SSL_CTX_set_default_verify_paths(run.tls)) {
            std::cerr << "mazebot: cannot load the system's trusted certificates\n";
            return false;
        }
    }
    run.sni = run.o.sni.empty() ? run.o.host : run.o.sni;
    in6_addr probe;
    run.sniip =
        inet_pton(AF_INET, run.sni.c_str(), &probe) == 1 || inet_pton(AF_INET6, run.sni.c_str(), &probe) == 1;
    return true;
}

// Each bot holds one descriptor while it plays and briefly two while it joins.
static void raisenofile(long players) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        std::cerr << "mazebot: getrlimit: " << strerror(errno) << "\n";
        return;
    }
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
            std::cerr << "mazebot: setrlimit: " << strerror(errno) << "\n";
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    // The loop, its signal pipe and standard streams take a handful.
    if (rl.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(players) + 16 > rl.rlim_cur)
        std::cerr << "mazebot: warning: " << players << " players need more than " << rl.rlim_cur
                  << " open files, the most this process may have\n";
}

// Every connection to one server address from one source address needs its own local port.
static void checkports(const Run &run) {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    long lo = 0, hi = 0;
    if (!(f >> lo >> hi) || hi < lo)
        return;
    long sources = std::max(run.o.srcips, 1);
    if (run.o.players > (hi - lo + 1) * sources)
        std::cerr << "mazebot: warning: " << run.o.players << " players but only " << (hi - lo + 1)
                  << " local ports per source address; spread them with --src-ips\n";
}

// Our own peak: ru_maxrss would also count the parent's memory from before exec().
static long peakrss() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

int main(int argc, char **argv) {
    // A server that resets a connection must fail that bot's send, not end the process.
    signal(SIGPIPE, SIG_IGN);
    auto run = std::make_unique<Run>();
    if (std::string why = parseopts(argc, argv, run->o); !why.empty()) {
        std::cerr << "mazebot: " << why << "\n\n" << usage;
        return 2;
    }
    if (run->o.help) {
        std::cout << usage;
        return 0;
    }
    if (!resolve(*run))
        return 2;
    if (run->o.tls && !mktls(*run))
        return 2;
    raisenofile(run->o.players);
    checkports(*run);

    run->eb = event_base_new();
    if (!run->eb) {
        std::cerr << "mazebot: cannot create the event loop\n";
        return 1;
    }
    timeval phase{PhaseTimeoutS, 0};
    run->phasetv = event_base_init_common_timeout(run->eb, &phase);
    run->bots = std::make_unique<Bot[]>(static_cast<size_t>(run->o.players));
    run->due.assign(static_cast<size_t>(run->o.players), INT64_MAX);
    if (run->o.cmdrate > 0)
        run->interval = std::max<int64_t>(1, std::llround(1e9 / run->o.cmdrate));
    for (long i = 0; i < run->o.players; ++i) {
        run->bots[i].brun = run.get();
        run->bots[i].bidx = static_cast<uint32_t>(i);
    }
    run->tty = isatty(STDERR_FILENO);
    run->step = event_new(run->eb, -1, EV_PERSIST, onstep, run.get());
    timeval steptv{0, StepMs * 1000};
    event_add(run->step, &steptv);
    run->sigint = evsignal_new(run->eb, SIGINT, onsignal, run.get());
    event_add(run->sigint, nullptr);
    run->sigterm = evsignal_new(run->eb, SIGTERM, onsignal, run.get());
    event_add(run->sigterm, nullptr);

    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    run->t0 = run->tprogress = clockns(CLOCK_MONOTONIC);
    event_base_dispatch(run->eb);
    int64_t tend = clockns(CLOCK_MONOTONIC);
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    progress(*run, tend, true);

    auto cpuus = [](const rusage &u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + static_cast<double>(u.ru_utime.tv_usec) +
               static_cast<double>(u.ru_stime.tv_usec);
    };
    Report &r = run->r;
    // A bot that never got a frame is owed one per tick of play, and paid none.
    constexpr int64_t tickns = int64_t{TickUs} * 1000;
    for (long i = 0; i < run->launched; ++i) {
        const Bot &b = run->bots[i];
        if (b.bfirst && b.bfirst <= run->tstopwall) {
            Owed o = owedframes(b.bfirst, run->tstopwall, tickns, b.brecv, b.brecent,
                                std::min<size_t>(RecentFrames, b.brecv));
            r.expected += static_cast<double>(o.owed);
            r.paid += static_cast<uint64_t>(o.paid);
        } else if (b.bup && b.bup < run->tstopwall) {
            r.expected += static_cast<double>((run->tstopwall - b.bup) / tickns);
        }
        Unshown u = ledgerend(b.bledger);
        r.missing += u.missing;
        r.unsettled += u.unsettled;
    }
    r.target = run->hostport;
    r.wanted = run->o.players;
    r.ramp = run->o.ramp;
    r.duration = run->o.duration;
    r.cmdrate = run->o.cmdrate;
    r.elapsed = static_cast<double>(tend - run->t0) / 1e9;
    r.cpupct = r.elapsed > 0 ? (cpuus(ru1) - cpuus(ru0)) / (r.elapsed * 1e4) : 0;
    r.rsskib = peakrss();
    r.gaps = &run->gaps;
    r.readgaps = &run->readgaps;
    r.effects = &run->effects;
    r.handshakes = &run->handshakes;
    if (run->o.json) {
        printtable(std::cerr, r);
        printjson(std::cout, r);
    } else {
        printtable(std::cout, r);
    }

    for (long i = 0; i < run->o.players; ++i)
        closebot(run->bots[i]);
    event_free(run->sigterm);
    event_free(run->sigint);
    event_free(run->step);
    event_base_free(run->eb);
    if (run->tls)
        SSL_CTX_free(run->tls);
    return reportok(r) ? 0 : 1;
}
