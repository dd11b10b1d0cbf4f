#pragma once
#include <string>
#include <vector>

#include "state.h"

// The whole /metrics reply, in the Prometheus text exposition format: the process's figures, or
// with workers (ServerState::crewfigures) each worker's under a `worker` label.
std::string metricsreply(const ServerState &sest);

// The process's figures now, with its own series where the adapter gave a reader for them.
Figures figuresof(const ServerState &sest);

// The exposition of `figs`: one process's unlabelled, or (`labelled`) each under its worker.
std::string metricstext(const std::vector<Figures> &figs, bool labelled);
