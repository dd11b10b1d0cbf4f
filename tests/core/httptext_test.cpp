#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httptext.h"

// eachheader is what the request judge and mazebot's reply checks share: which lines of a head
// are its header lines, and how each splits into a name and a value.

struct Walk {
    const char *name;
    std::string head;
    std::vector<std::string> lines; // "name|value", as handed on
    bool colons = true;
};

static const Walk walks[] = {
    {"a request", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", {"Host|x", "Upgrade|websocket"}},
    {"a reply", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", {"Connection|Upgrade"}},
    {"no header lines", "GET / HTTP/1.1\r\n\r\n", {}},
    {"only a start line, no line end", "GET / HTTP/1.1", {}},
    {"nothing", "", {}},
    {"the value is trimmed of spaces and tabs, the name is as sent",
     "HTTP/1.1 200 OK\r\n Content-length :\t 8 \t\r\n\r\n",
     {" Content-length |8"}},
    {"an empty value", "X\r\nA:\r\nB: \r\n\r\n", {"A|", "B|"}},
    {"the first colon splits", "X\r\nHost: [::1]:80\r\n\r\n", {"Host|[::1]:80"}},
    {"a line without a colon is passed over, and told",
     "X\r\nA: 1\r\nbroken\r\nB: 2\r\n\r\n",
     {"A|1", "B|2"},
     false},
    {"the blank line ends the head", "X\r\nA: 1\r\n\r\nB: 2\r\n", {"A|1"}},
    {"a last line without its line end", "X\r\nA: 1\r\nB: 2", {"A|1", "B|2"}},
    {"a lone LF does not end a line", "X\r\nA: 1\nB: 2\r\n\r\n", {"A|1\nB: 2"}},
    {"a start line of nothing", "\r\nA: 1\r\n\r\n", {"A|1"}},
};

TEST(eachheader, table) {
    for (const Walk &w : walks) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> got;
        bool colons = eachheader(w.head, [&](std::string_view name, std::string_view value) {
            got.push_back(std::string(name) + "|" + std::string(value));
        });
        EXPECT_EQ(got, w.lines);
        EXPECT_EQ(colons, w.colons);
    }
}
