#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A player's resume key: proof that an upgrade naming the id comes from whoever joined it, so the
// buckets that bound guesses at ids need not apply to it. It is the HMAC-SHA256 of the id under
// the process's secret, cut to ResumeKeyBytes and written in lowercase hex, so no player needs to
// store one and the state file does not change; a process with another secret knows no key.

// The key of `pid` under `secret`; empty when there is no secret (nothing was drawn).
std::string resumekey(std::string_view secret, uint32_t pid);

// Whether `key` is pid's under `secret`, compared in constant time: how much of a guess was right
// must not show in how long the answer took. False when there is no secret.
bool keyfits(std::string_view secret, uint32_t pid, std::string_view key);
