#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Every HTTP reply the server writes is a 200 with a body, after which the server closes.
namespace Head {
// The join reply keeps the head its clients were written against, quirks included
// ("Content-length", "Connection: Closed"): they match it byte for byte.
constexpr int JOIN = 0;
constexpr int PLAIN = 1; // the pages and /metrics: ordinary HTTP/1.1
} // namespace Head

std::string httpok(int head, std::string_view type, std::string_view body);

// "Hello, " and the new player's id; with a resume key (asked for, and a secret to make it),
// a second line "key=" and the key. Clients that do not ask get the body they always had.
std::string joinreply(uint32_t pid, std::string_view rkey = {});

// The browser client.
std::string pagereply();

// The status page.
std::string statusreply();
