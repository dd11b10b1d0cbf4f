#pragma once
#include <string>
#include <vector>

#include <sys/types.h>

#include "net.h"

// SIGHUP makes a server with a handover socket start its own successor: the binary at the path
// this process was started by (so an upgrade installed there is what runs), with this process's
// options and --take-over of its socket. The successor takes over through the handover as one
// started by hand would; meanwhile this process serves on, and if the successor ends first it is
// reaped and its status logged. Without a handover socket, SIGHUP is logged and changes nothing.

struct Reload {
    Net *net = nullptr;
    std::string bin;               // absolute, as started; "" when it could not be found
    std::vector<std::string> args; // the successor's command line, its argv[0] first
    std::string socket;            // "": no handover socket, so no reload
    event *sighup = nullptr;
    event *sigchld = nullptr;
    pid_t child = 0; // a successor under way
};

// The path argv[0] names, made absolute against the working directory or found on PATH as exec
// would find it, without resolving links: a link re-pointed at a new build is followed at the
// next reload. "" when there is no such file.
std::string binpath(const std::string &argv0);

// Starts `bin` with `args` (its argv[0] first), every signal at its default and no descriptor
// but standard input, output and error. Its pid, or 0 when it could not be started (logged).
pid_t spawnsuccessor(const std::string &bin, std::vector<std::string> args);

// Watches SIGHUP, and SIGCHLD for the successor. `socket` is the handover socket this process
// listens on, "" for none. Call before anything changes the working directory.
void reloadstart(Reload &r, Net &net, int argc, char **argv, const std::string &socket);
// Stops watching; a successor under way is left to finish or fail on its own.
void reloadstop(Reload &r);
