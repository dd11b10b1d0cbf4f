#include <gtest/gtest.h>

#include "consts.h"
#include "hex.h"
#include "proxy.h"

namespace {

const std::string Sig = "0d 0a 0d 0a 00 0d 0a 51 55 49 54 0a ";

struct Case {
    const char *name;
    std::string in;
    int px;
    size_t used;    // PROXY and LOCAL
    uint8_t family; // PROXY: the carried address
    std::string ip; // its 4 or 16 bytes
    uint16_t port;
};

// A header of `len` bytes after the fixed part, made of an IPv4 block and one NOOP TLV (type 4).
std::string padded(size_t len) {
    std::string h = hex(Sig + "21 11") + char(len >> 8) + char(len & 0xff);
    h += hex("c0 00 02 07  0a 00 00 01  d4 31 c3 f8");
    size_t tlv = len - 12 - 3;
    h += hex("04") + char(tlv >> 8) + char(tlv & 0xff) + std::string(tlv, '\0');
    return h;
}

// clang-format off
const Case cases[] = {
    {"TCP over IPv4", hex(Sig + "21 11 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"),
     Px::PROXY, 28, 4, hex("c0 00 02 07"), 54321},
    {"TCP over IPv6", hex(Sig + "21 21 00 24  20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"
                                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01  ff ff c3 f8"),
     Px::PROXY, 52, 6, hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"), 65535},
    {"IPv4 with TLVs", hex(Sig + "21 11 00 1b  c0 00 02 07  0a 00 00 01  00 50 c3 f8"
                               "01 00 02 68 32  04 00 04 00 00 00 00  20 00 00"),
     Px::PROXY, 43, 4, hex("c0 00 02 07"), 80},
    {"longest taken", padded(MaxProxyHeader - 16), Px::PROXY, MaxProxyHeader, 4, hex("c0 00 02 07"), 54321},
    {"LOCAL, no address", hex(Sig + "20 00 00 00"), Px::LOCAL, 16, 0, "", 0},
    {"LOCAL ignores its address block", hex(Sig + "20 11 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"),
     Px::LOCAL, 28, 0, "", 0},
    {"LOCAL ignores a family it would refuse", hex(Sig + "20 31 00 02 ab cd"), Px::LOCAL, 18, 0, "", 0},
    {"one past the longest", padded(MaxProxyHeader - 15), Px::BAD, 0, 0, "", 0},
    {"length field far too big", hex(Sig + "21 11 ff ff"), Px::BAD, 0, 0, "", 0},
    {"IPv4 block cut short", hex(Sig + "21 11 00 0b  c0 00 02 07  0a 00 00 01  d4 31 c3"), Px::BAD, 0, 0, "", 0},
    {"IPv6 block cut short", hex(Sig + "21 21 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"), Px::BAD, 0, 0, "", 0},
    {"TLV longer than the rest", hex(Sig + "21 11 00 10  c0 00 02 07  0a 00 00 01  d4 31 c3 f8  04 00 02 00"),
     Px::BAD, 0, 0, "", 0},
    {"TLV head cut", hex(Sig + "21 11 00 0e  c0 00 02 07  0a 00 00 01  d4 31 c3 f8  04 00"), Px::BAD, 0, 0, "", 0},
    {"UDP over IPv4", hex(Sig + "21 12 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"), Px::BAD, 0, 0, "", 0},
    {"UDP over IPv6", hex(Sig + "21 22 00 24" + std::string(72, '0')), Px::BAD, 0, 0, "", 0},
    {"UNIX stream", hex(Sig + "21 31 00 00"), Px::BAD, 0, 0, "", 0},
    {"PROXY with UNSPEC", hex(Sig + "21 00 00 00"), Px::BAD, 0, 0, "", 0},
    {"unknown command 2", hex(Sig + "22 11 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"), Px::BAD, 0, 0, "", 0},
    {"version 1 bits", hex(Sig + "11 11 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"), Px::BAD, 0, 0, "", 0},
    {"version 3 bits", hex(Sig + "31 11 00 0c  c0 00 02 07  0a 00 00 01  d4 31 c3 f8"), Px::BAD, 0, 0, "", 0},
    {"signature's last byte wrong", hex("0d 0a 0d 0a 00 0d 0a 51 55 49 54 0d  21 11 00 00"), Px::BAD, 0, 0, "", 0},
    {"text header of version 1", "PROXY TCP4 192.0.2.7 10.0.0.1 54321 50200\r\n", Px::BAD, 0, 0, "", 0},
    {"a plain request", "GET / HTTP/1.1\r\n\r\n", Px::BAD, 0, 0, "", 0},
    {"a join", "canijoinpls: 258\r\n\r\n", Px::BAD, 0, 0, "", 0},
    {"a TLS greeting", hex("16 03 01 02 00 01 00 01 fc 03 03"), Px::BAD, 0, 0, "", 0},
    {"nothing yet", "", Px::MORE, 0, 0, "", 0},
    {"the signature alone", hex(Sig), Px::MORE, 0, 0, "", 0},
    {"fixed part, address not yet", hex(Sig + "21 11 00 0c  c0 00"), Px::MORE, 0, 0, "", 0},
};
// clang-format on

void expectsame(const Pxread &r, const Case &c) {
    EXPECT_EQ(r.px, c.px);
    if (c.px != Px::PROXY && c.px != Px::LOCAL)
        return;
    EXPECT_EQ(r.used, c.used);
    EXPECT_EQ(r.addr.family, c.family);
    if (c.px != Px::PROXY)
        return;
    EXPECT_EQ(std::string(r.addr.ip.begin(), r.addr.ip.begin() + c.ip.size()), c.ip);
    EXPECT_EQ(std::string(r.addr.ip.begin() + c.ip.size(), r.addr.ip.end()),
              std::string(16 - c.ip.size(), '\0'));
    EXPECT_EQ(r.addr.port, c.port);
}

} // namespace

TEST(readproxy, whole) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exact in(c.in);
        expectsame(readproxy(in.view()), c);
    }
}

// A header cut by TCP must wait, never be judged on a guess; a bad one may be refused as soon as
// a byte gives it away, but never taken.
TEST(readproxy, cutateverybyte) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k < c.in.size(); ++k) {
            Exact in(std::string_view(c.in).substr(0, k));
            Pxread r = readproxy(in.view());
            if (c.px == Px::BAD)
                EXPECT_TRUE(r.px == Px::MORE || r.px == Px::BAD) << "cut at " << k;
            else
                EXPECT_EQ(r.px, Px::MORE) << "cut at " << k;
        }
    }
}

// The connection's own bytes follow at once: they are not the header's, and do not change it.
TEST(readproxy, backtobackwitharequest) {
    const std::string upgrade = "GET /?pid=65793 HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
    for (const Case &c : cases) {
        if (c.px == Px::MORE)
            continue;
        SCOPED_TRACE(c.name);
        for (const std::string &next : {upgrade, hex(Sig + "21 11 00 0c"), std::string("\0\0\0", 3)}) {
            Exact in(c.in + next);
            expectsame(readproxy(in.view()), c);
        }
    }
}

TEST(isproxy, table) {
    Addr v4{4, 0, {127, 0, 0, 1}}, v6{6, 0, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
    const std::vector<Addr> proxies{v4, v6};
    struct Case {
        const char *name;
        Addr peer;
        bool is;
    };
    const Case cases[] = {
        {"the IPv4 proxy, any port", {4, 41000, {127, 0, 0, 1}}, true},
        {"the IPv6 proxy", {6, 443, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}, true},
        {"a neighbour of the IPv4 one", {4, 41000, {127, 0, 0, 2}}, false},
        {"same bytes, other family", {6, 0, {127, 0, 0, 1}}, false},
        {"IPv4 bytes past the fourth are not looked at", {4, 0, {127, 0, 0, 1, 9, 9}}, true},
        {"an unknown family", {0, 0, {}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isproxy(proxies, c.peer), c.is);
    }
    EXPECT_FALSE(isproxy({}, v4)); // none configured: nobody may send a header
}
