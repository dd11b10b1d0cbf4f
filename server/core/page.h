#pragma once
#include <string_view>

// The browser client, embedded into the binary at build time.
std::string_view indexpage();

// The operator's status page: it draws /metrics, which it polls, and asks for nothing else.
std::string_view statuspage();
