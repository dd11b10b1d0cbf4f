#pragma once
#include <string>
#include <string_view>

// "81 02 68 69" -> the four bytes; spaces are for the reader only.
inline std::string hex(std::string_view s) {
    std::string out;
    int hi = -1;
    for (char c : s) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi << 4 | v);
            hi = -1;
        }
    }
    return out;
}

// An exact-size heap copy, so the sanitizer build catches a read one byte past the end.
struct Exact {
    explicit Exact(std::string_view s) : p(new char[s.size()]), n(s.size()) {
        std::copy(s.begin(), s.end(), p);
    }
    ~Exact() { delete[] p; }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    std::string_view view() const { return {p, n}; }
    char *p;
    size_t n;
};
