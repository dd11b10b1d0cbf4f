#include "request.h"

#include <cstdint>
#include <limits>

#include "consts.h"
#include "httptext.h"

static bool isws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

uint32_t readnum(std::string_view s, bool *complete) {
    size_t i = 0;
    while (i < s.size() && isws(s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    int64_t v = 0;
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int d = s[i] - '0';
        if (v > (top - d) / 10)
            v = top; // saturate and keep consuming digits
        else
            v = v * 10 + d;
    }
    if (complete)
        *complete = i < s.size();
    if (neg)
        v = v == top ? std::numeric_limits<int64_t>::min() : -v;
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

static std::string_view uptonul(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

constexpr std::string_view JoinPrefix = "canijoinpls: ";

// The join rule: the prefix with at least two more bytes after it.
static bool joinable(std::string_view text, size_t *header) {
    *header = text.find(JoinPrefix);
    return *header != std::string_view::npos && text.size() > *header + JoinPrefix.size() + 1;
}

// The "key" parameter of the request line's query, if any, its value in `value` unless null. Only
// the first line is searched: a header's value (a cookie, a referrer) is no parameter of ours.
static bool keyparam(std::string_view text, std::string_view *value = nullptr) {
    std::string_view line = text.substr(0, text.find("\r\n"));
    size_t q = line.find('?');
    for (size_t at = q; at != std::string_view::npos; at = line.find('&', at + 1)) {
        std::string_view rest = line.substr(at + 1);
        if (rest.starts_with("key=")) {
            rest.remove_prefix(4);
            if (value)
                *value = rest.substr(0, rest.find_first_of("& #"));
            return true;
        }
    }
    return false;
}

// The plain-HTTP routes: only an exact GET of a known path, any HTTP/1 minor version.
static int route(std::string_view line) {
    struct Route {
        std::string_view path;
        int req;
    };
    for (Route r : {Route{"/", Req::PAGE}, Route{"/index.html", Req::PAGE}, Route{"/metrics", Req::METRICS},
                    Route{"/status", Req::STATUS}}) {
        std::string prefix = "GET " + std::string(r.path) + " HTTP/1.";
        if (line.size() == prefix.size() + 1 && line.starts_with(prefix))
            return r.req;
    }
    return Req::WRONG;
}

static Judged judgeblock(std::string_view in, size_t blocklen) {
    Judged j;
    j.text = uptonul(in.substr(0, blocklen));
    bool upgrade = false, connupgrade = false;
    std::string_view key;
    bool haskey = false;
    // A line without a colon is passed over; the name must be the header's name exactly, with no
    // white space around it.
    eachheader(j.text, [&](std::string_view name, std::string_view value) {
        if (sameword(name, "upgrade"))
            upgrade = upgrade || hastoken(value, "websocket");
        else if (sameword(name, "connection"))
            connupgrade = connupgrade || hastoken(value, "upgrade");
        else if (sameword(name, "sec-websocket-key") && !haskey)
            key = value, haskey = true;
    });
    size_t header;
    if (joinable(j.text, &header)) {
        // A join is served the moment its number is whole, before any later header is seen, so
        // a whole request must be judged the same way: a join line wins over an upgrade.
        j.req = Req::JOIN;
        j.requested = readnum(j.text.substr(header + JoinPrefix.size()));
        j.haskey = keyparam(j.text.substr(0, header));
        j.used = in.size();
        return j;
    }
    if (upgrade && connupgrade) {
        j.req = Req::UPGRADE;
        j.used = blocklen;
        size_t p = j.text.find("pid=");
        j.haspid = p != std::string_view::npos;
        if (j.haspid)
            j.pid = readnum(j.text.substr(p + 4));
        if (key.size() >= 24)
            j.key = key.substr(0, 24);
        j.haskey = keyparam(j.text, &j.rkey);
        return j;
    }
    j.used = in.size(); // the connection closes after any other answer
    j.req = route(j.text.substr(0, j.text.find("\r\n")));
    return j;
}

Judged judgereq(std::string_view in) {
    // Only the first MaxRequest bytes count, however many one read brought: a verdict must not
    // depend on where TCP cut the stream.
    std::string_view head = in.substr(0, MaxRequest);
    size_t end = head.find("\r\n\r\n");
    if (end != std::string_view::npos)
        return judgeblock(in, end + 4);

    Judged j;
    j.text = uptonul(head);
    size_t header;
    if (joinable(j.text, &header)) {
        bool complete;
        uint32_t n = readnum(j.text.substr(header + JoinPrefix.size()), &complete);
        if (complete) { // "canijoinpls: 25" may be the start of 258: wait for the byte after it
            j.req = Req::JOIN;
            j.requested = n;
            j.haskey = keyparam(j.text.substr(0, header));
            j.used = in.size();
            return j;
        }
    }
    if (in.size() > MaxRequest) {
        j.req = Req::TOOLONG;
        j.used = in.size();
        return j;
    }
    j.text = {};
    return j;
}

int ownerof(std::string_view in, uint32_t workers) {
    return ownerof(judgereq(in), workers);
}

int ownerof(const Judged &j, uint32_t workers) {
    if (workers == 0 || !(j.req == Req::JOIN || (j.req == Req::UPGRADE && j.haspid)))
        return -1;
    uint32_t number = (j.req == Req::JOIN ? j.requested : j.pid) & 0xFFFF;
    return static_cast<int>(number % workers);
}
