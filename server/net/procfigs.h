#pragma once
#include "state.h"

// The process as the kernel sees it, for /metrics: resident memory, descriptors and their limit,
// CPU time. A handful of system calls and one pass over the descriptor table, so it is read
// when asked for and never on a timer. A figure the kernel would not give stays 0, with a line
// in the log.
Procfigs readproc();
