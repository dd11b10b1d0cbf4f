#pragma once
#include "state.h"

// The process as the kernel sees it, for /metrics: resident memory, descriptors and their limit,
// CPU time. A handful of system calls, and a pass over the descriptor table at most every
// FdCountMs, so it is read when asked for and never on a timer. A figure the kernel would not
// give stays 0 (the descriptors: their last count), with a line in the log.
Procfigs readproc();
