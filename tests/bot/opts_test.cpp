#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "botcore.h"
#include "consts.h"

namespace {

// A command line as main gets it: argv[0] first, every string writable.
struct Argv {
    explicit Argv(std::vector<std::string> args) : store(std::move(args)) {
        store.insert(store.begin(), "mazebot");
        for (std::string &s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char *> ptrs;
};

std::string parse(std::vector<std::string> args, Opts &o) {
    Argv a(std::move(args));
    return parseopts(a.argc(), a.argv(), o);
}

struct Good {
    const char *name;
    std::vector<std::string> args;
    Opts want;
};

Opts with(auto f) {
    Opts o;
    f(o);
    return o;
}

const Good goods[] = {
    {"players only: the defaults and the server's port", {"-n", "5"}, with([](Opts &o) {
         o.players = 5;
         o.port = SrvPort;
     })},
    {"every option, each value in its own word",
     {"--host", "10.1.2.3", "--port", "8080", "-n", "3", "--ramp", "50.5", "--duration", "0", "--cmd-rate",
      "0", "--src-ips", "8", "--json"},
     with([](Opts &o) {
         o.host = "10.1.2.3";
         o.port = 8080;
         o.players = 3;
         o.ramp = 50.5;
         o.duration = 0;
         o.cmdrate = 0;
         o.srcips = 8;
         o.json = true;
     })},
    {"values after '='",
     {"--players=7", "--port=1", "--ramp=0.001", "--duration=2.5", "--cmd-rate=100", "--src-ips=254",
      "--host=::1"},
     with([](Opts &o) {
         o.players = 7;
         o.port = 1;
         o.ramp = 0.001;
         o.duration = 2.5;
         o.cmdrate = 100;
         o.srcips = 254;
         o.host = "::1";
     })},
    {"the upper bounds",
     {"-n", "1000000", "--port", "65535", "--ramp", "1e6", "--duration", "1e6"},
     with([](Opts &o) {
         o.players = 1000000;
         o.port = 65535;
         o.ramp = 1e6;
         o.duration = 1e6;
     })},
    {"TLS with a self-signed certificate and a name",
     {"-n", "2", "--tls", "--insecure", "--sni=maze.example"},
     with([](Opts &o) {
         o.players = 2;
         o.port = SrvPort;
         o.tls = true;
         o.insecure = true;
         o.sni = "maze.example";
     })},
    {"TLS, the certificate checked against the host", {"--tls", "-n", "1"}, with([](Opts &o) {
         o.players = 1;
         o.port = SrvPort;
         o.tls = true;
     })},
    {"a later option wins", {"-n", "4", "-n", "9"}, with([](Opts &o) {
         o.players = 9;
         o.port = SrvPort;
     })},
    {"help needs no players, and the port stays unset", {"-h"}, with([](Opts &o) { o.help = true; })},
    {"long help", {"--help", "--json"}, with([](Opts &o) {
         o.help = true;
         o.json = true;
     })},
};

TEST(parseopts, good) {
    for (const Good &g : goods) {
        SCOPED_TRACE(g.name);
        Opts o;
        EXPECT_EQ(parse(g.args, o), "");
        EXPECT_EQ(o.host, g.want.host);
        EXPECT_EQ(o.port, g.want.port);
        EXPECT_EQ(o.players, g.want.players);
        EXPECT_EQ(o.ramp, g.want.ramp);
        EXPECT_EQ(o.duration, g.want.duration);
        EXPECT_EQ(o.cmdrate, g.want.cmdrate);
        EXPECT_EQ(o.srcips, g.want.srcips);
        EXPECT_EQ(o.json, g.want.json);
        EXPECT_EQ(o.help, g.want.help);
        EXPECT_EQ(o.tls, g.want.tls);
        EXPECT_EQ(o.insecure, g.want.insecure);
        EXPECT_EQ(o.sni, g.want.sni);
    }
}

struct Bad {
    std::vector<std::string> args;
    const char *why;
};

const Bad bads[] = {
    {{}, "-n PLAYERS is required"},
    {{"--json"}, "-n PLAYERS is required"},
    {{"-n"}, "-n needs a value"},
    {{"-n", "5", "--port"}, "--port needs a value"},
    {{"-n", "0"}, "-n wants a number of players from 1, not '0'"},
    {{"-n", "2.5"}, "-n wants a number of players from 1, not '2.5'"},
    {{"-n", "1000001"}, "-n wants a number of players from 1, not '1000001'"},
    {{"-n", "5x"}, "-n wants a number of players from 1, not '5x'"},
    {{"-n", ""}, "-n wants a number of players from 1, not ''"},
    {{"--players=-3"}, "-n wants a number of players from 1, not '-3'"},
    {{"-n", "1", "--port", "0"}, "--port wants a port number, not '0'"},
    {{"-n", "1", "--port", "65536"}, "--port wants a port number, not '65536'"},
    {{"-n", "1", "--port", "80.5"}, "--port wants a port number, not '80.5'"},
    {{"-n", "1", "--host", ""}, "--host needs a value"},
    {{"-n", "1", "--host="}, "--host needs a value"},
    {{"-n", "1", "--ramp", "0"}, "--ramp wants joins per second above 0, not '0'"},
    {{"-n", "1", "--ramp", "nan"}, "--ramp wants joins per second above 0, not 'nan'"},
    {{"-n", "1", "--ramp", "inf"}, "--ramp wants joins per second above 0, not 'inf'"},
    {{"-n", "1", "--duration", "-1"}, "--duration wants seconds from 0, not '-1'"},
    {{"-n", "1", "--duration", "1e7"}, "--duration wants seconds from 0, not '1e7'"},
    {{"-n", "1", "--cmd-rate", "100.5"}, "--cmd-rate wants commands per second from 0 to 100, not '100.5'"},
    {{"-n", "1", "--src-ips", "0"}, "--src-ips wants a count from 1 to 254, not '0'"},
    {{"-n", "1", "--src-ips", "255"}, "--src-ips wants a count from 1 to 254, not '255'"},
    {{"-n", "1", "--src-ips", "1.5"}, "--src-ips wants a count from 1 to 254, not '1.5'"},
    {{"-n", "1", "--json=yes"}, "--json takes no value"},
    {{"--help=1"}, "--help takes no value"},
    {{"-n", "1", "--tls=1"}, "--tls takes no value"},
    {{"-n", "1", "--tls", "--insecure=yes"}, "--insecure takes no value"},
    {{"-n", "1", "--tls", "--sni"}, "--sni needs a value"},
    {{"-n", "1", "--tls", "--sni="}, "--sni needs a value"},
    {{"-n", "1", "--insecure"}, "--insecure needs --tls"},
    {{"-n", "1", "--sni", "maze.example"}, "--sni needs --tls"},
    {{"-n", "1", "--frobnicate", "1"}, "unknown option '--frobnicate'"},
    {{"-n", "1", "--frobnicate=1"}, "unknown option '--frobnicate'"},
    // Only long options take '=': the short one is read as a name of its own.
    {{"-n=5", "1"}, "unknown option '-n=5'"},
};

TEST(parseopts, bad) {
    for (const Bad &b : bads) {
        std::string line;
        for (const std::string &a : b.args)
            line += " '" + a + "'";
        SCOPED_TRACE(line);
        Opts o;
        EXPECT_EQ(parse(b.args, o), b.why);
    }
}

TEST(parseopts, usagenamesthemall) {
    for (const char *opt : {"--host", "--port", "-n", "--ramp", "--duration", "--cmd-rate", "--src-ips",
                            "--tls", "--insecure", "--sni", "--json"})
        EXPECT_NE(std::string_view(usage).find(opt), std::string_view::npos) << opt;
}

} // namespace
