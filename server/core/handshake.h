#pragma once
#include <string>
#include <string_view>

// The Sec-WebSocket-Accept value for a client's key: 28 characters proving we read this very request.
std::string acceptvalue(std::string_view key);

// The whole 101 reply, ending with its blank line; the ping that follows it is the caller's to append.
std::string acceptreply(std::string_view key);
