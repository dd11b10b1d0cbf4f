#include "handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *name;
    const char *key;
    const char *accept;
};

const Case cases[] = {
    {"RFC 6455 section 1.3 sample", "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
    // computed independently with Python's hashlib and base64
    {"second key", "x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
};

TEST(acceptvalue, table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acceptvalue(c.key), c.accept);
    }
}

TEST(acceptreply, bytes) {
    EXPECT_EQ(acceptreply("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "\r\n");
}

} // namespace
