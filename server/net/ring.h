#pragma once
#include <cstdint>
#include <string_view>

#include "net.h"

// The tick's sends: a whole batch of frames in one system call through io_uring where the kernel
// allows it, else a send() each.

// On either ring, a cancel's completion carries its request's own data with this bit set, so the
// two never mix.
constexpr uint64_t CancelTag = uint64_t{1} << 63;

// Chooses the path `io` asks for (Io::AUTO: io_uring when it works) and logs which one it took.
// False only when io_uring was demanded and cannot be had (logged).
bool ringstart(Net &net, int io);
// Frees the ring, if there is one.
void ringstop(Net &net);

// Sends frame k, the bytes of `frames` from ends[k - 1] (0 for the first) to ends[k], on socket
// fds[k], for k below n; a socket of -1 is skipped (its connection has output queued). took[k]
// gets how many bytes the socket took: the whole frame, a part, or 0 (no room, an error, or
// skipped); the caller queues the rest. Every send is over when this returns, so the frames'
// memory and their connections are free to change.
void sendbatch(Net &net, std::string_view frames, const uint32_t *ends, const int *fds, uint32_t *took,
               size_t n);
