#pragma once
#include <string_view>

// The browser client, embedded into the binary at build time.
std::string_view indexpage();
