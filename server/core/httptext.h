#pragma once
#include <string_view>

// The few text rules of HTTP heads that both the server's request judge and mazebot's reply
// checks need: where the header lines are, header names and tokens compare without regard to
// ASCII case, and optional white space around values and list elements is space and tab only.

inline bool sameword(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A comma-separated header value, such as "keep-alive, Upgrade", holding the token in any case.
inline bool hastoken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (sameword(trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Calls f(name, value) for each header line of an HTTP head: the lines after its start line, split
// at CRLF, up to its blank line or the end of `head`, whichever comes first. The name is handed on
// as sent, everything before the first colon; the value is trimmed. A line without a colon is
// passed over and the walk goes on; the result is false when there was one.
template <typename F> bool eachheader(std::string_view head, F f) {
    bool colons = true;
    size_t eol = head.find("\r\n");
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2); // the start line
    while (!head.empty()) {
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
        if (line.empty())
            break; // the blank line: what follows is a body
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            colons = false;
            continue;
        }
        f(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return colons;
}
