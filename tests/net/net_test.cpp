#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../core/hex.h"
#include "conn.h"
#include "consts.h"
#include "handshake.h"
#include "log.h"
#include "maze.h"
#include "net.h"
#include "ring.h"
#include "ringread.h"
#include "session.h"
#include "tick.h"

static const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";

// The real adapter on an ephemeral loopback port; the test pumps the loop itself, so clients
// are plain blocking sockets and nothing sleeps.
struct Server {
    ServerState sest;
    event_base *eb = mkbase();
    Net net;
    uint16_t port = 0;
    std::ostringstream log;
    std::streambuf *saved;

    explicit Server(int io, unsigned readbuffers = ReadBuffers) : saved(logstream().rdbuf(log.rdbuf())) {
        signal(SIGPIPE, SIG_IGN); // as the server does: a reset peer is an error, not the end
        sest.campaign.push_back(mkroom(sest, 10, rng, logstream()));
        EXPECT_TRUE(netstart(net, sest, eb, Netopts{0, true, false, io, false, {}, readbuffers}));
        port = netport(net);
    }
    ~Server() {
        netstop(net);
        event_base_free(eb);
        logstream().rdbuf(saved);
    }
    int connect(int rcvbuf = 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        return fd;
    }
    // One pass of the loop, and the collection of sessions' reads that a timer makes every few
    // milliseconds.
    void pump() {
        event_base_loop(eb, EVLOOP_NONBLOCK);
        readdrain(net);
    }
    // Runs the loop until `n` bytes came from the server or it closed; returns what came.
    std::string read(int fd, size_t n, bool *closed = nullptr) {
        std::string got;
        for (int i = 0; i < 2000 && got.size() < n; ++i) {
            pump();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1) <= 0)
                continue;
            char buf[65536];
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            got.append(buf, r);
        }
        return got;
    }
    void send(int fd, const std::string &bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        for (int i = 0; i < 5; ++i)
            pump();
    }
    void tick() { ::tick(net); }
    // Runs the loop for `ms`, its timers included: a held upgrade's probe takes real time.
    void runfor(unsigned ms) {
        timeval tv = tvof(std::chrono::milliseconds(ms));
        event_base_loopexit(eb, &tv);
        event_base_dispatch(eb);
    }
    uint32_t join(uint32_t n) {
        int fd = connect();
        send(fd, "GET / HTTP/1.1\r\ncanijoinpls: " + std::to_string(n) + "\r\n\r\n");
        bool closed = false;
        std::string reply = read(fd, 4096, &closed);
        EXPECT_TRUE(closed) << "the server closes after the join reply";
        close(fd);
        size_t at = reply.rfind("Hello, ");
        EXPECT_NE(at, std::string::npos) << reply;
        return at == std::string::npos ? 0 : std::stoul(reply.substr(at + 7));
    }
    int session(uint32_t pid, int rcvbuf = 0) {
        int fd = connect(rcvbuf);
        send(fd, "GET /?pid=" + std::to_string(pid) +
                     " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Key +
                     "\r\n\r\n");
        std::string want = acceptreply(Key) + hex("89 00");
        EXPECT_EQ(read(fd, want.size()), want);
        return fd;
    }
};

// Every adapter test runs on both send paths: a send() each, and batches through io_uring.
class adapter : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (GetParam() != Io::URING)
            return;
        Net probe;
        std::ostringstream log;
        std::streambuf *saved = logstream().rdbuf(log.rdbuf());
        bool ok = ringstart(probe, Io::URING);
        ringstop(probe);
        logstream().rdbuf(saved);
        if (!ok)
            GTEST_SKIP() << "no io_uring here: " << log.str();
    }
};
INSTANTIATE_TEST_SUITE_P(io, adapter, testing::Values(Io::SEND, Io::URING),
                         [](const testing::TestParamInfo<int> &p) {
                             return p.param == Io::SEND ? "send" : "uring";
                         });

static std::string masked(char letter) {
    return hex("81 81 00 00 00 00") + letter;
}

TEST_P(adapter, joinisansweredandclosed) {
    Server s(GetParam());
    uint32_t pid = s.join(258);
    EXPECT_EQ(pid & 0xFFFF, 258u);
    EXPECT_TRUE(s.sest.players.count(pid));
    EXPECT_TRUE(s.sest.connst.empty());
    EXPECT_NE(s.log.str().find(" << PORT\n"), std::string::npos);
    EXPECT_NE(s.log.str().find("Disconnecting a socket...\n"), std::string::npos);
}

TEST_P(adapter, joinsplitacrossreads) {
    Server s(GetParam());
    int fd = s.connect();
    std::string req = "GET / HTTP/1.1\r\ncanijoinpls: 258\r\n\r\n";
    for (char c : req) { // the join is served at the byte after 258; the rest finds it closed
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        s.pump();
    }
    bool closed = false;
    std::string reply = s.read(fd, 4096, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(s.sest.players.size(), 1u);
    EXPECT_EQ(reply, joinreply(s.sest.players.begin()->first));
    close(fd);
}

TEST_P(adapter, sessionsteersclosesandcomesback) {
    Server s(GetParam());
    uint32_t pid = s.join(258);
    int fd = s.session(pid);
    s.tick(); // places the player
    std::string first = s.read(fd, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(uint8_t(first[0]), 0x81);
    std::string msg = s.read(fd, uint8_t(first[1]));
    EXPECT_EQ(msg.substr(msg.size() - 11), ",0,0,1,2,0;");
    Vec2 placed = s.sest.players.at(pid).pos;

    s.send(fd, masked('r') + masked('u')); // two frames in one write
    EXPECT_EQ(s.sest.players.at(pid).vel.x, 300);
    EXPECT_EQ(s.sest.players.at(pid).vel.y, 300);

    s.send(fd, hex("88 82 00 00 00 00 03 e8"));
    bool closed = false;
    std::string rest = s.read(fd, 1 << 20, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest.substr(rest.size() - 4), hex("88 02 03 e8"));
    EXPECT_EQ(s.sest.players.at(pid).connst, nullptr);
    close(fd);

    s.tick(); // an unbound player does not move
    EXPECT_EQ(s.sest.players.at(pid).pos.x, placed.x);
    int again = s.session(pid);
    EXPECT_EQ(s.sest.players.at(pid).connst, &s.sest.connst.begin()->second);
    close(again);
}

// Frames and replies leave as they are made: a frame held for the previous one's acknowledgement
// arrives a round trip late.
TEST_P(adapter, connectionssendwithoutnagle) {
    Server s(GetParam());
    uint32_t pid = s.join(3);
    int fresh = s.connect();
    int fd = s.session(pid);
    s.pump();
    ASSERT_EQ(s.net.conns.size(), 2u);
    for (auto &[key, c] : s.net.conns) {
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        EXPECT_EQ(on, 1) << (c.cs->cpid ? "session" : "fresh connection");
    }
    close(fresh);
    close(fd);
}

// A second upgrade for a player whose session is open waits, unanswered, while that session is
// pinged: a session that answers keeps its player and the newcomer is told "pid taken" in a close
// frame; one that is silent for ProbeMs is closed and its player goes to the newcomer; one that
// ends meanwhile hands its player over at once.
TEST_P(adapter, secondsessionforalivepidisrefused) {
    enum { ANSWERS, SILENT, CLOSES, HANGSUP, NEWCOMERLEAVES };
    struct Case {
        const char *name;
        int first;
        std::string reply; // what the newcomer is sent
        bool resumed;      // "Resuming player" is logged: the first session was taken for dead
    };
    const std::string newkey = "AAAAAAAAAAAAAAAAAAAAAA==";
    const std::string play = acceptreply(newkey) + hex("89 00");
    const Case cases[] = {
        {"the first session answers the ping", ANSWERS,
         acceptreply(newkey) + hex("88 0b 11 39") + "pid taken", false},
        // Its kernel acknowledges our frames, as a live peer's does: the core waits on to ProbeMaxMs.
        {"the first session is silent", SILENT, play, true},
        {"the first session closes meanwhile", CLOSES, play, false},
        {"the first session's peer hangs up meanwhile", HANGSUP, play, false},
        {"the newcomer leaves while held", NEWCOMERLEAVES, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server s(GetParam());
        uint32_t pid = s.join(1);
        int first = s.session(pid);
        s.sest.players.at(pid).pos = {4500, 1200};
        int second = s.connect();
        s.send(second, "GET /?pid=" + std::to_string(pid) +
                           " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                           newkey + "\r\n\r\n");
        EXPECT_EQ(s.read(first, 2), hex("89 00")) << "the first session is pinged";
        if (c.first == ANSWERS)
            s.send(first, hex("8a 80 00 00 00 00"));
        if (c.first == CLOSES)
            s.send(first, hex("88 82 00 00 00 00 03 e8"));
        if (c.first == HANGSUP)
            close(first);
        if (c.first == NEWCOMERLEAVES)
            close(second);
        if (c.first == NEWCOMERLEAVES) {
            for (int i = 0; i < 2000 && s.sest.connst.size() > 1; ++i)
                s.pump();
            EXPECT_EQ(s.sest.connst.size(), 1u) << "a held newcomer that leaves is noticed";
            s.runfor(ProbeMs + 100);
        } else {
            auto t0 = std::chrono::steady_clock::now();
            if (c.first == SILENT) { // TCP_INFO reached the core: no verdict at ProbeMs
                s.runfor(ProbeMs + 300);
                EXPECT_EQ(s.sest.players.at(pid).pheld, &s.sest.connst.rbegin()->second) << "still held";
                s.runfor(ProbeMaxMs - ProbeMs - 300);
            }
            EXPECT_EQ(s.read(second, c.reply.size()), c.reply);
            if (c.first != SILENT) { // an answer or an end decides at once, not at the probe's end
                EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(ProbeMs / 2));
            }
        }
        if (c.first == ANSWERS) {
            bool closed = false;
            EXPECT_EQ(s.read(second, 1, &closed), "");
            EXPECT_TRUE(closed) << "a refused newcomer is closed after its close frame";
        }
        if (c.first == SILENT) {
            bool closed = false;
            s.read(first, 1 << 20, &closed);
            EXPECT_TRUE(closed) << "the silent session is closed";
        }
        EXPECT_EQ(s.log.str().find("Resuming player " + std::to_string(pid) +
                                   ": its session went silent\n") != std::string::npos,
                  c.resumed);
        EXPECT_EQ(s.log.str().find("Player with this pid already connected\n") != std::string::npos,
                  c.first == ANSWERS);
        for (int i = 0; i < 50 && s.sest.connst.size() > 1; ++i)
            s.pump();
        ASSERT_EQ(s.sest.connst.size(), 1u);
        const Player &p = s.sest.players.at(pid);
        EXPECT_EQ(p.connst, &s.sest.connst.begin()->second);
        EXPECT_EQ(p.pos.x, 4500);
        EXPECT_EQ(p.pos.y, 1200);
        bool kept = c.first == ANSWERS || c.first == NEWCOMERLEAVES;
        s.tick();
        std::string head = s.read(kept ? first : second, 2);
        ASSERT_EQ(head.size(), 2u);
        EXPECT_EQ(uint8_t(head[0]), 0x81) << "the player's session gets its frames";
        if (c.first != HANGSUP)
            close(first);
        if (c.first != NEWCOMERLEAVES)
            close(second);
    }
}

TEST_P(adapter, slowreaderisdroppedandneighbourkeepsgoing) {
    Server s(GetParam());
    int neighbour = s.session(s.join(1));
    int slow = s.session(s.join(2), 4096);
    std::string ping = hex("89 fd 00 00 00 00") + std::string(125, 'p');
    std::string burst;
    for (int i = 0; i < 64; ++i)
        burst += ping;
    bool dropped = false;
    for (int i = 0; i < 4000 && !dropped; ++i) {
        // The server reads a share of pings a tick; its pongs pile up once our window is full.
        if (::send(slow, burst.data(), burst.size(), MSG_DONTWAIT) < 0 && errno != EAGAIN)
            break;
        s.pump();
        s.tick();
        dropped = s.log.str().find("Dropping a slow reader") != std::string::npos;
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(s.sest.connst.size(), 1u);
    s.tick();
    std::string head = s.read(neighbour, 2);
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(uint8_t(head[0]), 0x81);
    close(slow);
    close(neighbour);
}

static void drain(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

TEST_P(adapter, tickdropsaslowreaderrightafteritsownframe) {
    Server s(GetParam());
    uint32_t slowpid = s.join(1);
    int slow = s.session(slowpid, 4096);
    std::vector<int> readers;
    for (uint32_t n = 2; n < 6; ++n)
        readers.push_back(s.session(s.join(n)));
    // The kernel's send buffer would otherwise take megabytes before the server queues anything.
    int small = 4096;
    for (auto &[key, c] : s.net.conns)
        if (c.cs->cpid == slowpid)
            setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int i = 0; i < 10000 && s.sest.connst.size() == 5; ++i) {
        s.tick();
        if (i % 100 == 0)
            for (int fd : readers)
                drain(fd);
    }
    ASSERT_EQ(s.sest.connst.size(), 4u) << "the player who never reads is dropped, nobody else";
    // The log reads as if each player were sent right after being moved: the drop line follows
    // the frame that overflowed, whoever comes after it in the tick.
    std::string log = s.log.str();
    size_t at = log.find("Dropping a slow reader: ");
    ASSERT_NE(at, std::string::npos);
    size_t from = log.rfind('\n', at - 2) + 1;
    std::string frame = log.substr(from, at - 1 - from); // header bytes, then "...,hi,lo,looped;"
    ASSERT_EQ(frame.back(), ';') << frame;
    std::vector<std::string> fields;
    std::stringstream tail(frame.substr(0, frame.size() - 1));
    for (std::string f; std::getline(tail, f, ',');)
        fields.push_back(f);
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(std::stoul(fields[fields.size() - 3]), (slowpid >> 8) & 0xFF) << frame;
    EXPECT_EQ(std::stoul(fields[fields.size() - 2]), slowpid & 0xFF) << frame;
    close(slow);
    for (int fd : readers)
        close(fd);
}

TEST_P(adapter, peerclosewithoutrequest) {
    Server s(GetParam());
    int fd = s.connect();
    s.pump();
    close(fd);
    for (int i = 0; i < 50 && !s.sest.connst.empty(); ++i)
        s.pump();
    EXPECT_TRUE(s.sest.connst.empty());
    EXPECT_NE(s.log.str().find("Suddenly disconnected: error 0x11\n"), std::string::npos);
}

TEST_P(adapter, logsitssendpathatstart) {
    Server s(GetParam());
    bool uring = GetParam() == Io::URING;
    EXPECT_EQ(s.net.ring != nullptr, uring);
    std::string line = uring
                           ? "Sending the tick's frames through io_uring\nReading sessions through io_uring\n"
                           : "Sending the tick's frames with send()\n";
    EXPECT_NE(s.log.str().find(line), std::string::npos) << s.log.str();
    EXPECT_EQ(s.net.rx != nullptr, uring);
}

// A session that sends more than the receive buffers hold at once is read in turns, in order,
// however its frames fall across the buffers, a share a tick; and the pool serves the next
// session afterwards.
TEST_P(adapter, sessionoutrunningthereadbuffersisreadinorder) {
    Server s(GetParam(), 4); // 512 bytes a collection
    uint32_t pid = s.join(258);
    int fd = s.session(pid);
    std::string pong = hex("8a fd 00 00 00 00") + std::string(125, 'x');
    std::string burst = masked('r');
    for (int i = 0; i < 60; ++i) // 7,860 bytes, so frames straddle buffers
        burst += pong;
    burst += masked('u');
    s.send(fd, burst);
    for (int i = 0; i < 50 && s.sest.players.at(pid).vel.y == 0; ++i) {
        s.pump();
        s.tick();
    }
    EXPECT_EQ(s.sest.players.at(pid).vel.x, 300);
    EXPECT_EQ(s.sest.players.at(pid).vel.y, 300);
    std::string log = s.log.str();
    size_t pongs = 0;
    for (size_t at = log.find("  pong received\n"); at != std::string::npos;
         at = log.find("  pong received\n", at + 1))
        ++pongs;
    EXPECT_EQ(pongs, 60u);

    uint32_t other = s.join(259);
    int fd2 = s.session(other);
    s.send(fd2, masked('d'));
    EXPECT_EQ(s.sest.players.at(other).vel.y, -300);
    s.tick();
    EXPECT_EQ(uint8_t(s.read(fd, 1)[0]), 0x81);
    close(fd);
    close(fd2);
}

// A session that never stops sending hands on its share of a tick and no more: the collection
// ends while the flood goes on (it used to last as long as the flood), the collections until the
// next tick leave the rest in its socket, and a command from another session sent meanwhile is
// heard in the next one. Each tick brings the flooder its next share, in order.
TEST_P(adapter, afloodinghandsonitsshareatick) {
    if (GetParam() != Io::URING)
        GTEST_SKIP() << "the loop reads the other path's sessions itself";
    Server s(GetParam());
    if (!s.net.rx)
        GTEST_SKIP() << "no io_uring reads here";
    uint32_t flooder = s.join(999);
    int ffd = s.session(flooder);
    uint32_t other = s.join(1000);
    int ofd = s.session(other);
    std::atomic<bool> stop{false};
    std::atomic<size_t> flooded{0};
    std::thread writer([&] {
        std::string burst;
        for (int i = 0; i < 4096; ++i)
            burst += masked('u') + masked('U');
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < end) {
            pollfd p{ffd, POLLOUT, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = ::send(ffd, burst.data(), burst.size(), MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                flooded += n;
        }
    });
    while (flooded < (1u << 20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int t = 0; t < 3; ++t) {
        size_t got = 0;
        for (int i = 0; i < 10; ++i)
            got += readdrain(s.net).receives;
        // Its share, and what the kernel had finished before the cancel reached it.
        EXPECT_GE(got, ReadConnShare) << "tick " << t;
        EXPECT_LE(got, 2 * ReadConnShare) << "tick " << t;
        ++s.net.ticks; // what a tick does first: the sessions' next share
        unthrottle(s.net);
    }
    ASSERT_EQ(::send(ofd, masked('r').data(), 7, 0), 7);
    readdrain(s.net);
    EXPECT_EQ(s.sest.players.at(other).vel.x, 300);
    stop = true;
    writer.join();
    close(ffd);
    close(ofd);
}

// A backlog of commands far larger than what one session may hand on per tick, from many sessions
// at once, reaches every player in the very next tick; a session that floods among them has its
// flood read to its end, in order, a share a tick.
TEST_P(adapter, backlogofmanysessionsisappliedinthenexttick) {
    if (GetParam() != Io::URING)
        GTEST_SKIP() << "the loop reads the other path's sessions itself";
    Server s(GetParam());
    if (!s.net.rx)
        GTEST_SKIP() << "no io_uring reads here";
    constexpr int Sessions = 3 * ReadConnShare;
    std::vector<uint32_t> pids;
    std::vector<int> fds;
    for (int i = 0; i < Sessions; ++i) {
        pids.push_back(s.join(1000 + i));
        fds.push_back(s.session(pids.back()));
    }
    uint32_t flooder = s.join(999);
    int ffd = s.session(flooder);
    std::string pings;
    for (uint32_t i = 0; i < 2 * ReadConnShare; ++i) // one buffer each, at least
        pings += hex("89 fd 00 00 00 00") + std::string(125, 'p');
    ASSERT_EQ(::send(ffd, pings.data(), pings.size(), 0), ssize_t(pings.size()));
    ASSERT_EQ(::send(ffd, masked('d').data(), 7, 0), 7);
    for (int fd : fds) // none collected yet: the test runs the loop itself
        ASSERT_EQ(::send(fd, masked('r').data(), 7, 0), 7);
    s.tick();
    for (size_t i = 0; i < pids.size(); ++i)
        ASSERT_EQ(s.sest.players.at(pids[i]).vel.x, 300) << "session " << i;
    for (int i = 0; i < 5 && s.sest.players.at(flooder).vel.y == 0; ++i)
        s.tick(); // a share each
    EXPECT_EQ(s.sest.players.at(flooder).vel.y, -300);
    for (int fd : fds)
        close(fd);
    close(ffd);
}

// A frame the socket takes only in part has its rest queued, and every later frame goes behind
// it: the peer reads whole frames, one per tick, in order.
TEST_P(adapter, framesstaywholeandinorderpastafullsocket) {
    Server s(GetParam());
    uint32_t pid = s.join(258);
    int fd = s.session(pid, 4096);
    int small = 4096;
    Conn *conn = nullptr;
    for (auto &[key, c] : s.net.conns)
        conn = &c;
    ASSERT_NE(conn, nullptr);
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // About 70 bytes a frame: far more than both buffers hold, far less than the slow-reader bound.
    // Now and then the peer reads all it has while the server's loop stays still: the socket has
    // room again while the queue still holds bytes, and the next frame must go behind them all the
    // same. Each frame carries its tick's number as its velocity, so the peer sees the order.
    const int ticks = 400;
    int queuedticks = 0;
    std::string got;
    for (int i = 0; i < ticks; ++i) {
        s.sest.players.at(pid).vel.x = i;
        s.tick();
        queuedticks += conn->queued;
        if (i % 100 == 99) {
            char buf[65536];
            for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                got.append(buf, r);
        }
    }
    ASSERT_GT(queuedticks, 0) << "the socket never filled: the test sent nothing through the queue";
    ASSERT_EQ(s.sest.connst.size(), 1u);
    size_t at = 0;
    for (int i = 0; i < ticks; ++i) {
        SCOPED_TRACE(i);
        if (got.size() < at + 2)
            got += s.read(fd, at + 2 - got.size());
        ASSERT_GE(got.size(), at + 2);
        ASSERT_EQ(uint8_t(got[at]), 0x81);
        size_t len = uint8_t(got[at + 1]);
        ASSERT_LT(len, 126u);
        if (got.size() < at + 2 + len)
            got += s.read(fd, at + 2 + len - got.size());
        ASSERT_GE(got.size(), at + 2 + len);
        std::string payload = got.substr(at + 2, len);
        std::string tail = "," + std::to_string(i) + ",0," + std::to_string((pid >> 8) & 0xFF) + "," +
                           std::to_string(pid & 0xFF) + ",";
        ASSERT_EQ(payload.back(), ';');
        ASSERT_NE(payload.find(tail, 49), std::string::npos) << payload;
        at += 2 + len;
    }
    close(fd);
}
