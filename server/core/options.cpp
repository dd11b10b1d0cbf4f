#include "options.h"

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

std::string parseoptions(int argc, const char *const *argv, Options &o) {
    bool seenport = false, seenmax = false, seenio = false;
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
        if (name == "--help") {
            if (hasval)
                return "--help takes no value";
            if (o.help)
                return "--help given twice";
            o.help = true;
            continue;
        }
        bool isport = name == "--port", isio = name == "--io";
        if (!isport && !isio && name != "--max-players")
            return "unknown option '" + std::string(name) + "'";
        // A second value would silently win over the first; which one was meant is not ours to guess.
        bool &seen = isport ? seenport : isio ? seenio : seenmax;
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
        } else {
            if (!number(val, 1, UINT64_MAX, v))
                return "--max-players wants a number from 1, not '" + std::string(val) + "'";
            o.maxplayers = v;
        }
    }
    return "";
}
