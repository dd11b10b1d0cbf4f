// The accept value and reply for any key, and key extraction from an upgrade carrying any bytes
// in its Sec-WebSocket-Key header. The whole input is the key.

#include "consts.h"
#include "frame.h"
#include "fuzz.h"
#include "handshake.h"
#include "request.h"
#include "sha1.h"

namespace {

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Undoes padded Base64, so the accept value can be compared with the digest it must carry.
std::string unbase64(std::string_view s) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : s) {
        if (ch == '=')
            break;
        acc = acc << 6 | static_cast<uint32_t>(Alphabet.find(ch));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

void accept(std::string_view key) {
    std::string v = acceptvalue(key);
    need(v.size() == 28, "an accept value not 28 characters long");
    need(v[27] == '=' && v[26] != '=', "an accept value not padded by exactly one '='");
    need(v.substr(0, 27).find_first_not_of(Alphabet) == std::string::npos, "a character outside Base64");
    SHA1 sha;
    sha.update(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    need(unbase64(v) == sha.final_bin(), "the accept value does not carry the key's digest");
    need(acceptvalue(key) == v, "the same key gave another accept value");

    std::string reply = acceptreply(key);
    need(reply.starts_with("HTTP/1.1 101 Switching Protocols\r\n"), "a reply without its status line");
    need(reply.ends_with("Sec-WebSocket-Accept: " + v + "\r\n\r\n"),
         "a reply not ending with its accept line");
    need(reply.find("\r\n\r\n") == reply.size() - 4, "a blank line inside the reply");
}

// The key as the header's value: with no line break or 0 byte in it, the judge must hand over
// its first 24 bytes after white space, and onrequest must answer with their accept value.
void extract(std::string_view key) {
    Exact raw(key);
    Judged bare = judgereq(raw.view());
    need(bare.key.empty() || bare.key.size() == 24, "a key neither 24 bytes nor empty");

    World w;
    std::string req = World::upgrade(w.pid, key);
    Exact in(req);
    Judged j = judgereq(in.view());
    need(j.key.empty() || j.key.size() == 24, "a key neither 24 bytes nor empty");
    // A join line anywhere in the request wins over the upgrade, a key's bytes included.
    if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        req.size() > MaxRequest || req.find("canijoinpls: ") != std::string::npos)
        return;
    need(j.req == Req::UPGRADE && j.used == req.size(), "an upgrade misjudged because of its key");
    std::string_view want = trimmed(key);
    want = want.size() >= 24 ? want.substr(0, 24) : std::string_view();
    need(j.key == want, "the key extracted is not the header's first 24 bytes");

    Outcome o = onrequest(w.sest, *w.cs, in.view(), w.rng, w.log);
    checklinks(w.sest);
    if (want.empty())
        need(o.act == Act::DROP && w.cs->cpid == 0, "an upgrade without a usable key was bound");
    else
        need(o.act == Act::KEEP && o.out == acceptreply(want) + wsping(), "a wrong 101 reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view key(reinterpret_cast<const char *>(data), size);
    accept(key);
    extract(key);
    return 0;
}
