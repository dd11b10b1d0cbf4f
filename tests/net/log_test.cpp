#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"

// The reader's end and the sink's end of a pipe or a stream socket; the sink's end may be left
// blocking, as an inherited standard output is.
struct Channel {
    int rd = -1, wr = -1;
    ~Channel() {
        for (int fd : {rd, wr})
            if (fd >= 0)
                close(fd);
    }
};

static void mkchannel(Channel &ch, int how) {
    int fds[2];
    if (how == Logw::SEND) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    } else {
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ch.rd = fds[0];
    ch.wr = fds[1];
    fcntl(ch.rd, F_SETFL, O_NONBLOCK);
    if (how == Logw::WRITE) // a description of its own, as logfdfor opens
        fcntl(ch.wr, F_SETFL, O_NONBLOCK);
}

static std::string drain(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, n);
    return got;
}

// Line i of a run: numbered, of lengths that vary so that a full reader cuts them anywhere.
static std::string line(int i) {
    return "line " + std::to_string(i) + " " + std::string(i % 37, 'x') + "\n";
}

static std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < s.size();) {
        size_t nl = s.find('\n', at);
        EXPECT_NE(nl, std::string::npos) << "an unfinished line at the end: " << s.substr(at);
        if (nl == std::string::npos)
            break;
        lines.push_back(s.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    return lines;
}

constexpr size_t Bound = 2048;
constexpr size_t LongestLine = 64;
constexpr int Later = 10; // lines logged after the reader is back

struct Case {
    const char *name;
    int how;
    size_t piece;    // a line goes in pieces of this many bytes; 0: whole
    int perwrite;    // lines handed over in one write
    int stalled;     // lines logged while the reader reads nothing
    bool anydropped; // whether the reader falls far enough behind to lose lines
};
const Case cases[] = {
    {"pipe of its own, whole lines", Logw::WRITE, 0, 1, 2000, true},
    {"pipe of its own, lines in pieces", Logw::WRITE, 7, 1, 2000, true},
    {"pipe of its own, many lines a write", Logw::WRITE, 0, 50, 2000, true},
    {"socket, whole lines", Logw::SEND, 0, 1, 2000, true},
    {"socket, lines in pieces", Logw::SEND, 5, 1, 2000, true},
    {"shared blocking pipe, many lines a write", Logw::POLLED, 0, 50, 2000, true},
    {"shared blocking pipe, lines in pieces", Logw::POLLED, 3, 1, 2000, true},
    {"a short stall within the bound", Logw::WRITE, 0, 1, 200, false},
};

// A reader that stops loses whole lines, the sink never holds much more than its bound nor waits
// on the descriptor, and once back the reader gets what was held, then "N lines dropped" where
// the N lines are missing, then everything after.
TEST(logsink, stalledreaderloseswholelinesandlearnshowmany) {
    alarm(60); // a sink that waits on its reader would hang here
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        mkchannel(ch, c.how);
        uint64_t tally = 0;
        Logsink sink(512, Bound);
        sink.to({ch.wr, c.how});
        sink.tally = &tally;
        std::ostream out(&sink);
        auto logrun = [&](int from, int to) {
            for (int i = from; i < to; i += c.perwrite) {
                std::string text;
                for (int k = i; k < std::min(i + c.perwrite, to); ++k)
                    text += line(k);
                size_t step = c.piece ? c.piece : text.size();
                for (size_t at = 0; at < text.size(); at += step)
                    out.write(text.data() + at, std::min(step, text.size() - at));
                if (i / c.perwrite % 10 == 0) // the timer's writes between the loop's passes
                    sink.writeout();
                EXPECT_LE(sink.size(), Bound + LongestLine);
            }
        };
        logrun(0, c.stalled);
        sink.writeout();
        EXPECT_EQ(tally > 0, c.anydropped) << tally;

        std::string got;
        auto readall = [&] {
            for (int i = 0; i < 1000; ++i) {
                bool all = sink.writeout();
                std::string more = drain(ch.rd);
                got += more;
                if (all && more.empty())
                    break;
            }
        };
        readall();
        logrun(c.stalled, c.stalled + Later);
        readall();
        EXPECT_EQ(sink.size(), 0u);

        int next = 0, reports = 0;
        for (const std::string &l : split(got)) {
            if (l.find(" lines dropped\n") != std::string::npos) {
                ++reports;
                EXPECT_EQ(l, std::to_string(tally) + " lines dropped\n");
                next += static_cast<int>(tally);
                continue;
            }
            if (l != line(next)) {
                ADD_FAILURE() << "got " << l << "where " << line(next) << "was due, after " << reports
                              << " reports";
                break;
            }
            ++next;
        }
        EXPECT_EQ(next, c.stalled + Later);
        EXPECT_EQ(reports, c.anydropped ? 1 : 0);
    }
    alarm(0);
}

// A reader gone for good takes nothing more: the sink lets go of what it held, counts those lines
// as dropped, and neither waits nor keeps them.
TEST(logsink, readergoneforgood) {
    Channel ch;
    mkchannel(ch, Logw::WRITE);
    close(ch.rd);
    ch.rd = -1;
    signal(SIGPIPE, SIG_IGN);
    uint64_t tally = 0;
    Logsink sink(0, Bound);
    sink.to({ch.wr, Logw::WRITE});
    sink.tally = &tally;
    std::ostream out(&sink);
    for (int i = 0; i < 10; ++i)
        out << line(i);
    out << "half a line";
    EXPECT_TRUE(sink.writeout());
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(tally, 11u);
}

static void mkpipe(int fds[2]) {
    ASSERT_EQ(pipe(fds), 0);
}
static void mksocket(int fds[2]) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
}
static void mkfile(int fds[2]) {
    fds[1] = memfd_create("log", 0);
    ASSERT_GE(fds[1], 0);
}

// Standard output may be a description others hold too: the log never makes it non-blocking.
TEST(logsink, sharedstandardoutputstaysblocking) {
    struct Kind {
        const char *name;
        void (*make)(int fds[2]);
        int how;
        bool own; // written through a description of its own
    };
    const Kind kinds[] = {
        {"pipe", mkpipe, Logw::WRITE, true},
        {"stream socket", mksocket, Logw::SEND, false},
        {"file", mkfile, Logw::WRITE, false},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        int fds[2] = {-1, -1};
        k.make(fds);
        Logfd lf = logfdfor(fds[1]);
        EXPECT_EQ(lf.how, k.how);
        EXPECT_EQ(lf.fd != fds[1], k.own);
        EXPECT_FALSE(fcntl(fds[1], F_GETFL) & O_NONBLOCK) << "the shared description was changed";
        if (k.own) {
            EXPECT_TRUE(fcntl(lf.fd, F_GETFL) & O_NONBLOCK);
            EXPECT_EQ(write(lf.fd, "x\n", 2), 2);
            char buf[2];
            EXPECT_EQ(read(fds[0], buf, 2), 2) << "the description opened afresh writes to the same pipe";
            close(lf.fd);
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
}

// Workers share the log's pipe: two sinks writing lines in pieces, turn about, flushing after
// every piece, still leave each line whole in the pipe, never one inside another.
TEST(logsink, sharedwritersnevercutalinetheother) {
    Channel ch;
    mkchannel(ch, Logw::WRITE);
    fcntl(ch.wr, F_SETPIPE_SZ, 1 << 20);
    Logsink a(1, 1 << 20), b(1, 1 << 20);
    std::vector<std::string> want;
    for (Logsink *s : {&a, &b}) {
        s->to({ch.wr, Logw::WRITE});
        s->shared = true;
    }
    std::ostream outa(&a), outb(&b);
    for (int i = 0; i < 300; ++i) {
        // b's lines grow to most of PIPE_BUF
        std::string la = "a " + line(i), lb = "b " + std::to_string(i) + std::string(i * 12, 'y') + "\n";
        want.push_back(la);
        want.push_back(lb);
        for (size_t at = 0; at < std::max(la.size(), lb.size()); at += 5) {
            if (at < la.size())
                outa << la.substr(at, 5);
            if (at < lb.size())
                outb << lb.substr(at, 5);
        }
    }
    EXPECT_TRUE(a.writeout());
    EXPECT_TRUE(b.writeout());
    std::vector<std::string> got = split(drain(ch.rd));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}
