#include "frame.h"

#include <algorithm>
#include <charconv>

#include "consts.h"

void wsframe(std::string &out, uint8_t opcode, std::string_view payload) {
    out.clear();
    size_t n = payload.size();
    out += static_cast<char>(0x80 | opcode);
    if (n <= 125) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    out += payload;
}

std::string wsframe(uint8_t opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    wsframe(out, opcode, payload);
    return out;
}

void wstextframe(std::string &output, std::string_view str, std::ostream &log) {
    wsframe(output, Op::TEXT, str);
    if (!log)
        return; // a quiet log takes nothing: the line is not even formatted
    // By hand and in one write, once per player per tick: the line, the frame, its newline.
    // 20 digits hold any size_t; a roomdata frame always fits.
    char line[256];
    char *p = std::copy_n("Nbytes = ", 9, line);
    p = std::to_chars(p, p + 20, str.size()).ptr;
    p = std::copy_n(" output.size() = ", 17, p);
    p = std::to_chars(p, p + 20, output.size()).ptr;
    *p++ = '\n';
    if (output.size() < static_cast<size_t>(line + sizeof line - p)) {
        p = std::copy(output.begin(), output.end(), p);
        *p++ = '\n';
        log.write(line, p - line);
        return;
    }
    log.write(line, p - line);
    log.write(output.data(), output.size());
    log.put('\n');
}

std::string wstextframe(std::string_view str, std::ostream &log) {
    std::string output;
    wstextframe(output, str, log);
    return output;
}

Wsread readframe(std::string_view in, size_t maxpayload) {
    Wsread r;
    Wshead h = readhead(in);
    if (h.hd != Hd::LENGTH)
        return r;
    bool masked = h.masked;
    uint64_t datalen = h.datalen;
    r.datalen = datalen;
    r.offset = h.offset;
    bool control = h.opcode == Op::CLOSE || h.opcode == Op::PING || h.opcode == Op::PONG;
    if (control && (datalen > MaxControlPayload || !h.fin)) {
        r.rd = Rd::BADCONTROL; // its payload is of no use, so it is not waited for either
        r.opcode = h.opcode;
        return r;
    }
    if (datalen > maxpayload) {
        r.rd = Rd::TOOBIG; // refuse before buffering a payload we would never take
        return r;
    }
    if (in.size() < r.offset || in.size() - r.offset < datalen)
        return r;
    r.rd = Rd::FRAME;
    r.opcode = h.opcode;
    r.used = r.offset + datalen;
    r.payload.assign(in.substr(r.offset, datalen));
    if (masked) {
        std::string_view key = in.substr(r.offset - 4, 4);
        for (size_t i = 0; i < r.payload.size(); ++i)
            r.payload[i] ^= key[i % 4];
    }
    return r;
}

bool wsclosestatus(uint16_t status) {
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
           (status >= 3000 && status <= 4999);
}
