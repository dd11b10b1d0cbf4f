#include <gtest/gtest.h>

#include <vector>

#include "options.h"

TEST(parseoptions, table) {
    struct Case {
        std::vector<const char *> args; // after the program name
        std::string why;                // "" when the line is taken
        uint16_t port = SrvPort;
        uint64_t maxplayers = MaxPlayers;
        bool help = false;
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
        {{"--io", "send"}, "", SrvPort, MaxPlayers, false, Io::SEND},
        {{"--io=uring"}, "", SrvPort, MaxPlayers, false, Io::URING},
        {{"--io", "send", "--port=7"}, "", 7, MaxPlayers, false, Io::SEND},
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
    }
}

// Every option the parser takes has its line in the usage, so --help never hides one.
TEST(parseoptions, usagelistseachoption) {
    for (std::string_view opt : {"--port N ", "--max-players N ", "--io send|uring ", "--help "}) {
        SCOPED_TRACE(opt);
        EXPECT_NE(usage.find("\n  " + std::string(opt)), std::string_view::npos);
    }
    EXPECT_TRUE(usage.starts_with("usage: mazeserver "));
    EXPECT_TRUE(usage.ends_with("\n"));
}
