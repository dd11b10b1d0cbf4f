#pragma once
#include <string>
#include <string_view>

// Standard padded Base64 (RFC 4648 section 4): 4 characters per 3 bytes, "=" filling the last group.
std::string base64_encode(std::string_view bytes);
