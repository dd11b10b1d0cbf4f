#include <gtest/gtest.h>

#include <vector>

#include "options.h"

// "4:10.0.0.1", or "6:" and eight groups of four hex digits: every byte shown, nothing guessed.
static std::string addrtext(const Addr &a) {
    char buf[8];
    std::string s = std::to_string(a.family) + ":";
    if (a.family == 4)
        return s + std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." + std::to_string(a.ip[2]) +
               "." + std::to_string(a.ip[3]);
    for (int g = 0; g < 8; ++g) {
        snprintf(buf, sizeof buf, "%s%02x%02x", g ? ":" : "", a.ip[2 * g], a.ip[2 * g + 1]);
        s += buf;
    }
    return s;
}

TEST(parseoptions, table) {
    struct Case {
        std::vector<const char *> args; // after the program name
        std::string why;                // "" when the line is taken
        uint16_t port = SrvPort;
        uint64_t maxplayers = MaxPlayers;
        bool help = false;
        bool quietlog = false;
        std::string proxies = ""; // as addrtext shows them, space-separated
        int io = Io::AUTO;
    };
    const Case cases[] = {
        {{}, ""},
        {{"--port", "8080"}, "", 8080},
        {{"--port=8080"}, "", 8080},
        {{"--port", "1"}, "", 1},
        {{"--port=65535"}, "", 65535},
        {{"--max-players", "1"}, "", SrvPort, 1},
        {{"--max-players=18446744073709551615"}, "", SrvPort, UINT64_MAX},
        {{"--help"}, "", SrvPort, MaxPlayers, true},
        {{"--max-players=20", "--help", "--port", "7"}, "", 7, 20, true},
        {{"--io", "send"}, "", SrvPort, MaxPlayers, false, false, "", Io::SEND},
        {{"--io=uring"}, "", SrvPort, MaxPlayers, false, false, "", Io::URING},
        {{"--io", "send", "--port=7"}, "", 7, MaxPlayers, false, false, "", Io::SEND},
        {{"--io"}, "--io needs a value"},
        {{"--io="}, "--io wants send or uring, not ''"},
        {{"--io", "URING"}, "--io wants send or uring, not 'URING'"},
        {{"--io", "auto"}, "--io wants send or uring, not 'auto'"},
        {{"--io", "--help"}, "--io wants send or uring, not '--help'"},
        {{"--io=send", "--io=send"}, "--io given twice"},
        {{"--port", "0"}, "--port wants a port number from 1 to 65535, not '0'"},
        {{"--port=65536"}, "--port wants a port number from 1 to 65535, not '65536'"},
        {{"--port", "12x"}, "--port wants a port number from 1 to 65535, not '12x'"},
        {{"--port", "-1"}, "--port wants a port number from 1 to 65535, not '-1'"},
        {{"--port", "+80"}, "--port wants a port number from 1 to 65535, not '+80'"},
        {{"--port", " 80"}, "--port wants a port number from 1 to 65535, not ' 80'"},
        {{"--port", "0x50"}, "--port wants a port number from 1 to 65535, not '0x50'"},
        {{"--port="}, "--port wants a port number from 1 to 65535, not ''"},
        {{"--port", "--help"}, "--port wants a port number from 1 to 65535, not '--help'"},
        {{"--port"}, "--port needs a value"},
        {{"--max-players"}, "--max-players needs a value"},
        {{"--max-players", "0"}, "--max-players wants a number from 1, not '0'"},
        {{"--max-players=18446744073709551616"},
         "--max-players wants a number from 1, not '18446744073709551616'"},
        {{"--max-players", "1e6"}, "--max-players wants a number from 1, not '1e6'"},
        {{"--port", "80", "--port=81"}, "--port given twice"},
        {{"--max-players=5", "--max-players", "5"}, "--max-players given twice"},
        {{"--help", "--help"}, "--help given twice"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"--ports=80"}, "unknown option '--ports'"},
        {{"-p", "80"}, "unknown option '-p'"},
        {{"-"}, "unknown option '-'"},
        {{"80"}, "unexpected argument '80'"},
        {{"--port", "80", "81"}, "unexpected argument '81'"},
        {{""}, "unexpected argument ''"},
        {{"--quiet-log"}, "", SrvPort, MaxPlayers, false, true},
        {{"--quiet-log", "--port", "9"}, "", 9, MaxPlayers, false, true},
        {{"--quiet-log=1"}, "--quiet-log takes no value"},
        {{"--quiet-log", "--quiet-log"}, "--quiet-log given twice"},
        {{"--proxy-from", "127.0.0.1"}, "", SrvPort, MaxPlayers, false, false, "4:127.0.0.1"},
        {{"--proxy-from=10.0.0.1,::1,fd00::7"},
         "",
         SrvPort,
         MaxPlayers,
         false,
         false,
         "4:10.0.0.1 6:0000:0000:0000:0000:0000:0000:0000:0001 6:fd00:0000:0000:0000:0000:0000:0000:0007"},
        {{"--proxy-from"}, "--proxy-from needs a value"},
        {{"--proxy-from", "1.2.3.4", "--proxy-from=1.2.3.5"}, "--proxy-from given twice"},
        {{"--proxy-from="}, "--proxy-from wants IPv4 or IPv6 addresses separated by commas, not ''"},
        {{"--proxy-from", "1.2.3.4,"},
         "--proxy-from wants IPv4 or IPv6 addresses separated by commas, not '1.2.3.4,'"},
        {{"--proxy-from", "1.2.3.4 ,::1"},
         "--proxy-from wants IPv4 or IPv6 addresses separated by commas, not '1.2.3.4 ,::1'"},
        {{"--proxy-from", "localhost"},
         "--proxy-from wants IPv4 or IPv6 addresses separated by commas, not 'localhost'"},
        {{"--proxy-from", "[::1]"},
         "--proxy-from wants IPv4 or IPv6 addresses separated by commas, not '[::1]'"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"mazeserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const char *a : c.args)
            line += std::string(" [") + a + "]";
        SCOPED_TRACE(line);
        Options o;
        EXPECT_EQ(parseoptions(static_cast<int>(argv.size()), argv.data(), o), c.why);
        if (!c.why.empty())
            continue;
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.maxplayers, c.maxplayers);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.io, c.io);
        EXPECT_EQ(o.quietlog, c.quietlog);
        std::string shown;
        for (const Addr &a : o.proxies)
            shown += (shown.empty() ? "" : " ") + addrtext(a);
        EXPECT_EQ(shown, c.proxies);
    }
}

// The state file's options: a path as given, an interval in whole seconds, and nothing that
// would act without a file to act on.
TEST(parseoptions, statefile) {
    struct Case {
        std::vector<const char *> args;
        std::string why;
        std::string statefile = "";
        uint32_t interval = StateIntervalS;
        bool fresh = false;
    };
    const Case cases[] = {
        {{}, ""},
        {{"--state-file", "run/maze.state"}, "", "run/maze.state"},
        {{"--state-file=a b", "--state-interval=1"}, "", "a b", 1},
        {{"--state-interval", "86400", "--state-file", "s"}, "", "s", 86400},
        {{"--state-fresh", "--state-file", "s"}, "", "s", StateIntervalS, true},
        {{"--state-file"}, "--state-file needs a value"},
        {{"--state-file="}, "--state-file wants a file name"},
        {{"--state-file", "a", "--state-file", "b"}, "--state-file given twice"},
        {{"--state-file=s", "--state-interval", "0"},
         "--state-interval wants seconds from 1 to 86400, not '0'"},
        {{"--state-file=s", "--state-interval=86401"},
         "--state-interval wants seconds from 1 to 86400, not '86401'"},
        {{"--state-file=s", "--state-interval=1.5"},
         "--state-interval wants seconds from 1 to 86400, not '1.5'"},
        {{"--state-file=s", "--state-interval=5", "--state-interval=6"}, "--state-interval given twice"},
        {{"--state-file=s", "--state-fresh", "--state-fresh"}, "--state-fresh given twice"},
        {{"--state-fresh=1", "--state-file=s"}, "--state-fresh takes no value"},
        {{"--state-interval", "5"}, "--state-interval needs --state-file"},
        {{"--state-fresh"}, "--state-fresh needs --state-file"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"mazeserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const char *a : c.args)
            line += std::string(" [") + a + "]";
        SCOPED_TRACE(line);
        Options o;
        EXPECT_EQ(parseoptions(static_cast<int>(argv.size()), argv.data(), o), c.why);
        if (!c.why.empty())
            continue;
        EXPECT_EQ(o.statefile, c.statefile);
        EXPECT_EQ(o.stateinterval, c.interval);
        EXPECT_EQ(o.statefresh, c.fresh);
    }
}

// The handover's sockets and the pid file: paths as given, each at most once.
TEST(parseoptions, handover) {
    struct Case {
        std::vector<const char *> args;
        std::string why;
        std::string handover = "";
        std::string takeover = "";
        std::string pidfile = "";
    };
    const Case cases[] = {
        {{"--handover-socket", "run/h.sock"}, "", "run/h.sock"},
        {{"--take-over=run/h.sock", "--handover-socket=run/h.sock"}, "", "run/h.sock", "run/h.sock"},
        {{"--take-over", "h", "--state-file", "s"}, "", "", "h"},
        {{"--handover-socket"}, "--handover-socket needs a value"},
        {{"--take-over="}, "--take-over wants a socket path"},
        {{"--take-over=a", "--take-over=b"}, "--take-over given twice"},
        {{"--take-over=h", "--state-file=s", "--state-fresh"},
         "--take-over and --state-fresh exclude each other"},
        {{"--pid-file", "run/m.pid"}, "", "", "", "run/m.pid"},
        {{"--pid-file="}, "--pid-file wants a file name"},
        {{"--pid-file=a", "--pid-file", "b"}, "--pid-file given twice"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"mazeserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options o;
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(parseoptions(static_cast<int>(argv.size()), argv.data(), o), c.why);
        if (!c.why.empty())
            continue;
        EXPECT_EQ(o.handoversocket, c.handover);
        EXPECT_EQ(o.takeover, c.takeover);
        EXPECT_EQ(o.pidfile, c.pidfile);
    }
}

// Workers: a count within bounds or one per core, with every other option.
TEST(parseoptions, workers) {
    struct Case {
        std::vector<const char *> args;
        std::string why;
        uint32_t workers = 0;
    };
    const Case cases[] = {
        {{}, ""},
        {{"--workers", "2"}, "", 2},
        {{"--workers=256"}, "", 256},
        {{"--workers", "auto", "--port=7"}, "", WorkersAuto},
        {{"--workers"}, "--workers needs a value"},
        {{"--workers=0"}, "--workers wants auto or a number from 1 to 256, not '0'"},
        {{"--workers=257"}, "--workers wants auto or a number from 1 to 256, not '257'"},
        {{"--workers", "AUTO"}, "--workers wants auto or a number from 1 to 256, not 'AUTO'"},
        {{"--workers=2", "--workers=2"}, "--workers given twice"},
        {{"--workers=2", "--state-file=s"}, "", 2},
        {{"--workers=2", "--state-file=s", "--state-fresh"}, "", 2},
        {{"--handover-socket=h", "--workers=auto"}, "", WorkersAuto},
        {{"--workers=2", "--take-over=h.1", "--handover-socket=h"}, "", 2},
        {{"--workers=2", "--take-over=h.1", "--state-file=s", "--state-fresh"},
         "--take-over and --state-fresh exclude each other"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"mazeserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options o;
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(parseoptions(static_cast<int>(argv.size()), argv.data(), o), c.why);
        if (c.why.empty()) {
            EXPECT_EQ(o.workers, c.workers);
        }
    }
}

// Every option the parser takes has its line in the usage, so --help never hides one.
TEST(parseoptions, usagelistseachoption) {
    for (std::string_view opt :
         {"--port N ", "--max-players N ", "--io send|uring ", "--proxy-from ADDR[,ADDR...]\n",
          "--quiet-log ", "--help ", "--state-file PATH ", "--state-interval SECONDS\n", "--state-fresh ",
          "--handover-socket PATH\n", "--take-over PATH ", "--pid-file PATH ", "--workers N|auto "}) {
        SCOPED_TRACE(opt);
        EXPECT_NE(usage.find("\n  " + std::string(opt)), std::string_view::npos);
    }
    EXPECT_TRUE(usage.starts_with("usage: mazeserver "));
    EXPECT_TRUE(usage.ends_with("\n"));
}

// Literals as people write them, and near-misses that a lenient reader would take for something.
TEST(parseaddr, table) {
    struct Case {
        const char *in;
        const char *out; // addrtext, or "" when refused
    };
    const Case cases[] = {
        {"0.0.0.0", "4:0.0.0.0"},
        {"192.0.2.7", "4:192.0.2.7"},
        {"255.255.255.255", "4:255.255.255.255"},
        {"256.0.0.1", ""},
        {"1.2.3", ""},
        {"1.2.3.4.5", ""},
        {"1.2.3.", ""},
        {".1.2.3", ""},
        {"01.2.3.4", ""},
        {"1.2.3.04", ""},
        {"1.2.3.-4", ""},
        {"1.2.3.+4", ""},
        {"1.2.3.4 ", ""},
        {"1..3.4", ""},
        {"", ""},
        {"::", "6:0000:0000:0000:0000:0000:0000:0000:0000"},
        {"::1", "6:0000:0000:0000:0000:0000:0000:0000:0001"},
        {"1::", "6:0001:0000:0000:0000:0000:0000:0000:0000"},
        {"2001:db8::2:1", "6:2001:0db8:0000:0000:0000:0000:0002:0001"},
        {"2001:DB8:0:0:1:0:0:1", "6:2001:0db8:0000:0000:0001:0000:0000:0001"},
        {"1:2:3:4:5:6:7::", "6:0001:0002:0003:0004:0005:0006:0007:0000"},
        {"::2:3:4:5:6:7:8", "6:0000:0002:0003:0004:0005:0006:0007:0008"},
        {"::ffff:192.0.2.7", "6:0000:0000:0000:0000:0000:ffff:c000:0207"},
        {"1:2:3:4:5:6:1.2.3.4", "6:0001:0002:0003:0004:0005:0006:0102:0304"},
        {"1:2:3:4:5:6:7:1.2.3.4", ""},
        {"::1.2.3.4:5", ""},
        {"::ffff:1.2.3", ""},
        {"1:2:3:4:5:6:7:8", "6:0001:0002:0003:0004:0005:0006:0007:0008"},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1:2:3:4:5:6:7", ""},
        {"1:2:3:4:5:6:7:8::", ""},
        {"::1:2:3:4:5:6:7:8", ""},
        {"1::2::3", ""},
        {":::", ""},
        {":1::", ""},
        {"1:", ""},
        {":1", ""},
        {"1:::2", ""},
        {"12345::", ""},
        {"g::", ""},
        {"fe80::1%eth0", ""},
        {"[::1]", ""},
        {"::1/64", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Addr a;
        a.port = 77;
        bool ok = parseaddr(c.in, a);
        EXPECT_EQ(ok, *c.out != 0);
        EXPECT_EQ(ok ? addrtext(a) : std::string(), c.out);
        if (ok) {
            EXPECT_EQ(a.port, 0); // a proxy is known by its address alone
        }
    }
}

// A successor gets our line as given, values and all, with --take-over of our own socket instead
// of any it had, and without --state-fresh, which it would refuse beside --take-over.
TEST(successorargs, table) {
    struct Case {
        std::vector<const char *> args;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"--handover-socket", "h"}, {"--handover-socket", "h", "--take-over", "h"}},
        {{"--take-over", "old", "--port=7", "--handover-socket=h"},
         {"--port=7", "--handover-socket=h", "--take-over", "h"}},
        {{"--take-over=old", "--quiet-log", "--handover-socket", "h"},
         {"--quiet-log", "--handover-socket", "h", "--take-over", "h"}},
        {{"--state-file", "s", "--state-fresh", "--handover-socket", "h", "--io", "send"},
         {"--state-file", "s", "--handover-socket", "h", "--io", "send", "--take-over", "h"}},
        // Values that look like options are values all the same.
        {{"--state-file", "--state-fresh", "--pid-file", "--take-over", "--handover-socket", "h"},
         {"--state-file", "--state-fresh", "--pid-file", "--take-over", "--handover-socket", "h",
          "--take-over", "h"}},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"mazeserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front());
        Options o;
        ASSERT_EQ(parseoptions(static_cast<int>(argv.size()), argv.data(), o), "");
        std::vector<std::string> next = successorargs(static_cast<int>(argv.size()), argv.data(), "h");
        EXPECT_EQ(next, c.out);
        // What the successor is given, it takes.
        std::vector<const char *> nargv{"mazeserver"};
        for (const std::string &a : next)
            nargv.push_back(a.c_str());
        Options no;
        EXPECT_EQ(parseoptions(static_cast<int>(nargv.size()), nargv.data(), no), "");
        EXPECT_EQ(no.takeover, "h");
    }
}
