#include "options.h"

#include <algorithm>
#include <charconv>
#include <system_error>

// Digits only, all of them used: "12x", "+5", " 5" and "" are refused, not read as far as they go.
static bool number(std::string_view s, uint64_t lo, uint64_t hi, uint64_t &out) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Four decimal parts; a leading zero is refused, since some tools read "010" as octal 8.
static bool parse4(std::string_view s, uint8_t *ip) {
    for (int k = 0; k < 4; ++k) {
        size_t dot = k < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos)
            return false;
        std::string_view part = s.substr(0, dot);
        uint64_t v = 0;
        if (part.size() > 3 || (part.size() > 1 && part[0] == '0') || !number(part, 0, 255, v))
            return false;
        ip[k] = static_cast<uint8_t>(v);
        s.remove_prefix(k < 3 ? dot + 1 : dot);
    }
    return true;
}

static bool hexgroup(std::string_view s, uint16_t &out) {
    if (s.empty() || s.size() > 4)
        return false;
    uint16_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size())
        return false;
    out = v;
    return true;
}

// Up to eight groups of 1 to 4 hex digits, one "::" standing for the zero groups left out, and an
// IPv4 dotted quad allowed as the last 32 bits.
static bool parse6(std::string_view s, uint8_t *ip) {
    uint16_t groups[8] = {};
    int n = 0, gap = -1;
    size_t i = 0;
    if (s.starts_with("::"))
        gap = 0, i = 2;
    while (i < s.size()) {
        size_t end = s.find(':', i);
        std::string_view part = s.substr(i, end == std::string_view::npos ? end : end - i);
        if (part.find('.') != std::string_view::npos) {
            uint8_t quad[4];
            if (end != std::string_view::npos || n > 6 || !parse4(part, quad))
                return false;
            groups[n++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
            groups[n++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
            break;
        }
        if (n == 8 || !hexgroup(part, groups[n]))
            return false;
        ++n;
        if (end == std::string_view::npos)
            break;
        i = end + 1;
        if (i < s.size() && s[i] == ':') {
            if (gap >= 0)
                return false;
            gap = n, ++i;
        } else if (i == s.size()) {
            return false; // one colon at the end
        }
    }
    if (gap < 0 ? n != 8 : n > 7)
        return false;
    int tail = gap < 0 ? 0 : n - gap; // groups after the "::" go to the end
    for (int g = 0; g < 8; ++g) {
        uint16_t v = 0;
        if (gap < 0 || g < gap)
            v = groups[g];
        else if (g >= 8 - tail)
            v = groups[gap + g - (8 - tail)];
        ip[2 * g] = static_cast<uint8_t>(v >> 8);
        ip[2 * g + 1] = static_cast<uint8_t>(v);
    }
    return true;
}

bool parseaddr(std::string_view s, Addr &out) {
    Addr a;
    if (s.find(':') != std::string_view::npos) {
        if (!parse6(s, a.ip.data()))
            return false;
        a.family = 6;
    } else {
        if (!parse4(s, a.ip.data()))
            return false;
        a.family = 4;
    }
    out = a;
    return true;
}

static bool parseaddrs(std::string_view s, std::vector<Addr> &out) {
    std::vector<Addr> v;
    for (;;) {
        size_t comma = s.find(',');
        Addr a;
        if (!parseaddr(s.substr(0, comma), a))
            return false;
        v.push_back(a);
        if (comma == std::string_view::npos)
            break;
        s.remove_prefix(comma + 1);
    }
    out = std::move(v);
    return true;
}

std::string parseoptions(int argc, const char *const *argv, Options &o) {
    bool seenport = false, seenmax = false, seenio = false, seenproxy = false, seenstate = false,
         seeninterval = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with("-"))
            return "unexpected argument '" + std::string(arg) + "'";
        std::string_view name = arg, val;
        bool hasval = false;
        if (size_t eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            val = arg.substr(eq + 1);
            hasval = true;
        }
        if (name == "--help" || name == "--quiet-log" || name == "--state-fresh") {
            bool &flag = name == "--help" ? o.help : name == "--quiet-log" ? o.quietlog : o.statefresh;
            if (hasval)
                return std::string(name) + " takes no value";
            if (flag)
                return std::string(name) + " given twice";
            flag = true;
            continue;
        }
        bool isport = name == "--port", isio = name == "--io", isproxy = name == "--proxy-from";
        bool isstate = name == "--state-file", isinterval = name == "--state-interval";
        bool ishandover = name == "--handover-socket", istakeover = name == "--take-over";
        bool ispidfile = name == "--pid-file";
        if (name == "--workers") {
            if (o.workers)
                return "--workers given twice";
            if (!hasval) {
                if (i + 1 >= argc)
                    return "--workers needs a value";
                val = argv[++i];
            }
            uint64_t v = 0;
            if (val == "auto")
                o.workers = WorkersAuto;
            else if (number(val, 1, MaxWorkers, v))
                o.workers = static_cast<uint32_t>(v);
            else
                return "--workers wants auto or a number from 1 to " + std::to_string(MaxWorkers) +
                       ", not '" + std::string(val) + "'";
            continue;
        }
        if (ishandover || istakeover || ispidfile) {
            std::string &dest = ishandover ? o.handoversocket : istakeover ? o.takeover : o.pidfile;
            if (!dest.empty())
                return std::string(name) + " given twice";
            if (!hasval) {
                if (i + 1 >= argc)
                    return std::string(name) + " needs a value";
                val = argv[++i];
            }
            if (val.empty())
                return std::string(name) + (ispidfile ? " wants a file name" : " wants a socket path");
            dest = val;
            continue;
        }
        if (!isport && !isio && !isproxy && !isstate && !isinterval && name != "--max-players")
            return "unknown option '" + std::string(name) + "'";
        // A second value would silently win over the first; which one was meant is not ours to guess.
        bool &seen = isport       ? seenport
                     : isio       ? seenio
                     : isproxy    ? seenproxy
                     : isstate    ? seenstate
                     : isinterval ? seeninterval
                                  : seenmax;
        if (seen)
            return std::string(name) + " given twice";
        seen = true;
        if (!hasval) {
            if (i + 1 >= argc)
                return std::string(name) + " needs a value";
            val = argv[++i];
        }
        uint64_t v = 0;
        if (isio) {
            if (val != "send" && val != "uring")
                return "--io wants send or uring, not '" + std::string(val) + "'";
            o.io = val == "send" ? Io::SEND : Io::URING;
        } else if (isport) {
            if (!number(val, 1, 65535, v))
                return "--port wants a port number from 1 to 65535, not '" + std::string(val) + "'";
            o.port = static_cast<uint16_t>(v);
        } else if (isstate) {
            if (val.empty())
                return "--state-file wants a file name";
            o.statefile = val;
        } else if (isinterval) {
            if (!number(val, 1, MaxStateIntervalS, v))
                return "--state-interval wants seconds from 1 to " + std::to_string(MaxStateIntervalS) +
                       ", not '" + std::string(val) + "'";
            o.stateinterval = static_cast<uint32_t>(v);
        } else if (isproxy) {
            if (!parseaddrs(val, o.proxies))
                return "--proxy-from wants IPv4 or IPv6 addresses separated by commas, not '" +
                       std::string(val) + "'";
        } else {
            if (!number(val, 1, UINT64_MAX, v))
                return "--max-players wants a number from 1, not '" + std::string(val) + "'";
            o.maxplayers = v;
        }
    }
    // Without a file they would do nothing, which is not what whoever wrote them expects.
    if (o.statefile.empty() && (seeninterval || o.statefresh))
        return std::string(seeninterval ? "--state-interval" : "--state-fresh") + " needs --state-file";
    // The state comes from the running server: a fresh one would throw it away.
    if (!o.takeover.empty() && o.statefresh)
        return "--take-over and --state-fresh exclude each other";
    return "";
}

std::vector<std::string> successorargs(int argc, const char *const *argv, const std::string &socket) {
    // Names whose value may be the next argument, which is copied as it is, whatever it looks like.
    static constexpr std::string_view valued[] = {"--port",       "--max-players",     "--io",
                                                  "--proxy-from", "--state-file",      "--state-interval",
                                                  "--pid-file",   "--handover-socket", "--workers"};
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--state-fresh" || arg.starts_with("--take-over="))
            continue;
        if (arg == "--take-over") {
            ++i;
            continue;
        }
        out.emplace_back(arg);
        if (std::find(std::begin(valued), std::end(valued), arg) != std::end(valued) && i + 1 < argc)
            out.emplace_back(argv[++i]);
    }
    out.emplace_back("--take-over");
    out.push_back(socket);
    return out;
}
