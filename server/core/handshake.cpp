#include "handshake.h"

#include "base64.h"
#include "sha1.h"

namespace {
// Fixed by RFC 6455 (section 1.3); clients compute the same digest and reject any other.
constexpr std::string_view keysuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
} // namespace

std::string acceptvalue(std::string_view key) {
    std::string source(key);
    source += keysuffix;
    SHA1 checksum;
    checksum.update(source);
    return base64_encode(checksum.final_bin());
}

std::string acceptreply(std::string_view key) {
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: ";
    reply += acceptvalue(key);
    reply += "\r\n\r\n";
    return reply;
}
