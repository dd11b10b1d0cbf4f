#include <gtest/gtest.h>

#include <string>

#include "botcore.h"
#include "handshake.h"
#include "request.h"
#include "session.h"

namespace {

// RFC 6455 section 1.3's sample key and its accept value.
const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string Accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string joinreplyof(std::string_view headers, std::string_view body, std::string_view status = "200 OK") {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

struct Join {
    const char *name;
    std::string reply;
    uint32_t num;
    bool ok;
    uint32_t pid = 0;
};

const Join joins[] = {
    {"the server's reply, byte for byte",
     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: 12\r\nConnection: Closed\r\n\r\nHello, "
     "65543",
     7, true, 65543},
    {"our number in the id's low half, any high half", joinreplyof("", "Hello, 4294901767"), 7, true,
     0xFFFF0007},
    {"only the low 16 bits of our number count", joinreplyof("", "Hello, 65543"), 0x30007, true, 65543},
    {"no Content-length is taken", joinreplyof("Connection: Closed\r\n", "Hello, 9"), 9, true, 9},
    {"Content-length in another case", joinreplyof("CONTENT-LENGTH: 8\r\n", "Hello, 9"), 9, true, 9},
    {"status line without a reason", "HTTP/1.1 200\r\n\r\nHello, 9", 9, true, 9},
    {"white space around a header name is let pass", joinreplyof(" Content-length : 8\r\n", "Hello, 9"), 9,
     true, 9},

    {"no blank line", "HTTP/1.1 200 OK\r\nContent-length: 8\r\nHello, 9", 9, false},
    {"nothing", "", 9, false},
    {"not found", joinreplyof("", "Hello, 9", "404 Not Found"), 9, false},
    {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nHello, 9", 9, false},
    {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\nHello, 9", 9, false},
    {"wrong Content-length", joinreplyof("Content-length: 9\r\n", "Hello, 9"), 9, false},
    {"wrong Content-length in another case", joinreplyof("content-LENGTH: 7\r\n", "Hello, 9"), 9, false},
    {"wrong Content-length behind white space", joinreplyof("Content-length  : 99\r\n", "Hello, 9"), 9,
     false},
    {"a header line without a colon", joinreplyof("Content-length 8\r\n", "Hello, 9"), 9, false},
    {"no id", joinreplyof("", "Hello, "), 9, false},
    {"another greeting", joinreplyof("", "Hi, 9"), 9, false},
    {"no space", joinreplyof("", "Hello,9"), 9, false},
    {"letters after the id", joinreplyof("", "Hello, 9a"), 9, false},
    {"a line end after the id", joinreplyof("", "Hello, 9\r\n"), 9, false},
    {"id 0", joinreplyof("", "Hello, 0"), 0, false},
    {"another number's id", joinreplyof("", "Hello, 65544"), 7, false},
    {"id above 32 bits", joinreplyof("", "Hello, 4294967303"), 7, false},
    {"eleven digits", joinreplyof("", "Hello, 00000065543"), 7, false},
};

TEST(parsejoin, table) {
    for (const Join &j : joins) {
        SCOPED_TRACE(j.name);
        uint32_t pid = 12345;
        EXPECT_EQ(parsejoin(j.reply, j.num, pid), j.ok);
        EXPECT_EQ(pid, j.ok ? j.pid : 12345u); // untouched on failure
    }
}

// Whatever id the server's own join reply carries, the bot reads it back.
TEST(parsejoin, theserversreply) {
    for (uint32_t pid : {1u, 7u, 65543u, 0x12345678u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pid);
        uint32_t got = 0;
        EXPECT_TRUE(parsejoin(joinreply(pid), pid & 0xFFFF, got));
        EXPECT_EQ(got, pid);
    }
}

std::string reply101(std::string_view headers) {
    return "HTTP/1.1 101 Switching Protocols\r\n" + std::string(headers) + "\r\n";
}

struct Upgrade {
    const char *name;
    std::string head;
    int want; // -1, Ek::UPGRADE or Ek::ACCEPT
};

const Upgrade upgrades[] = {
    {"the server's 101, byte for byte",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
     "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
     -1},
    {"header names and tokens in other cases",
     reply101("upgrade: WebSocket\r\nCONNECTION: UPGRADE\r\nsec-websocket-accept: " + Accept + "\r\n"), -1},
    {"Connection among other tokens",
     reply101("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " + Accept +
              "\r\n"),
     -1},
    {"white space around values",
     reply101("Upgrade:\twebsocket \r\nConnection:Upgrade\r\nSec-WebSocket-Accept:  " + Accept + "\t\r\n"),
     -1},
    {"white space around a header name is let pass",
     reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept : " + Accept + "\r\n"), -1},
    {"other headers beside them",
     reply101(
         "Server: x\r\nUpgrade: websocket\r\nDate: today\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         Accept + "\r\nX-Extra: 1\r\n"),
     -1},
    {"status line without a reason",
     "HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + Accept +
         "\r\n\r\n",
     -1},

    {"refused", "HTTP/1.1 400 Bad Request\r\n\r\n", Ek::UPGRADE},
    {"a 200",
     "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + Accept +
         "\r\n\r\n",
     Ek::UPGRADE},
    {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
     Ek::UPGRADE},
    {"a four-digit status", "HTTP/1.1 1010 Switching\r\n\r\n", Ek::UPGRADE},
    {"no Upgrade", reply101("Connection: Upgrade\r\nSec-WebSocket-Accept: " + Accept + "\r\n"), Ek::UPGRADE},
    {"Upgrade to something else",
     reply101("Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + Accept + "\r\n"),
     Ek::UPGRADE},
    {"no Connection", reply101("Upgrade: websocket\r\nSec-WebSocket-Accept: " + Accept + "\r\n"),
     Ek::UPGRADE},
    {"Connection without the upgrade token",
     reply101("Upgrade: websocket\r\nConnection: upgraded\r\nSec-WebSocket-Accept: " + Accept + "\r\n"),
     Ek::UPGRADE},
    {"a header line without a colon",
     reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nbroken\r\nSec-WebSocket-Accept: " + Accept +
              "\r\n"),
     Ek::UPGRADE},

    {"no accept", reply101("Upgrade: websocket\r\nConnection: Upgrade\r\n"), Ek::ACCEPT},
    {"wrong accept",
     reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
              "HSmrc0sMlYUkAGmm5OPpG2HaGWk=\r\n"),
     Ek::ACCEPT},
    {"accept in another case: Base64 is not",
     reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
              "S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n"),
     Ek::ACCEPT},
    {"accept cut short",
     reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n"),
     Ek::ACCEPT},
    {"empty accept", reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept:\r\n"),
     Ek::ACCEPT},
    {"the key, not its accept value",
     reply101("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + Key + "\r\n"),
     Ek::ACCEPT},
};

TEST(checkupgrade, table) {
    for (const Upgrade &u : upgrades) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(checkupgrade(u.head, Accept), u.want);
    }
}

TEST(checkupgrade, theserversreply) {
    for (std::string key : {Key, std::string("x3JJHMbDL1EzLkh9GBhXDw==")}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(checkupgrade(acceptreply(key), acceptvalue(key)), -1);
        EXPECT_EQ(checkupgrade(acceptreply(key), acceptvalue("AAAAAAAAAAAAAAAAAAAAAA==")), Ek::ACCEPT);
    }
}

// The bot's requests, byte for byte, and the server's judge reads them as meant.
TEST(requests, join) {
    std::string r = joinrequest("127.0.0.1:50200", 258);
    EXPECT_EQ(r, "GET / HTTP/1.1\r\nHost: 127.0.0.1:50200\r\ncanijoinpls: 258\r\n\r\n");
    Judged j = judgereq(r);
    EXPECT_EQ(j.req, Req::JOIN);
    EXPECT_EQ(j.requested, 258u);
}

TEST(requests, upgrade) {
    std::string r = upgraderequest("[::1]:8080", 65543, Key);
    EXPECT_EQ(r,
              "GET /?pid=65543 HTTP/1.1\r\nHost: [::1]:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    Judged j = judgereq(r);
    EXPECT_EQ(j.req, Req::UPGRADE);
    EXPECT_EQ(j.used, r.size());
    EXPECT_TRUE(j.haspid);
    EXPECT_EQ(j.pid, 65543u);
    EXPECT_EQ(j.key, Key);
}

} // namespace
