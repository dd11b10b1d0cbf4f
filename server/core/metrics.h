#pragma once
#include <string>

#include "state.h"

// The whole /metrics reply, in the Prometheus text exposition format.
std::string metricsreply(const ServerState &sest);
