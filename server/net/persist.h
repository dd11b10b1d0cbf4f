#pragma once
#include <string>
#include <string_view>

#include <sys/types.h>

#include "net.h"

// The state file on disk: read once at start, written every interval by a child process, and
// once more in-process after the loop has stopped.
//
// A write forks: the child encodes its copy-on-write view of the state, writes it and reports on
// a pipe, while the parent goes on serving; the parent pays only for copying its page tables.

struct Persist {
    std::string path;
    ServerState *sest = nullptr;
    event_base *eb = nullptr;
    const Tickclock *clock = nullptr; // the tick's schedule, which a fork keeps clear of
    event *timer = nullptr;           // every interval: start a write
    event *forkev = nullptr;          // a write put off until the tick due now has begun
    pid_t child = -1;                 // the write in progress, or -1
    std::string tmp;                  // its temporary file's name, which it may die holding
    const char *halting = nullptr;    // why this process killed it, if it did
    int report = -1;                  // the read end of its report pipe
    event *reportev = nullptr;
    event *reapev = nullptr; // the report ended before the child did: look again shortly
    std::string got;         // the report so far
    Mono began{};
    double forkms = 0; // how long the parent stood still in fork()
};

// Before the listeners open: fills sest from the state file at `path` and logs the maze dump
// (the log's first line, as ever) and what was loaded. A missing file, or `fresh`, makes a new
// maze instead; `fresh` first renames an existing file aside, never over another. False, with
// the reason on standard error, when the file cannot be used: it is then left exactly as it was.
bool loadstate(const std::string &path, bool fresh, ServerState &sest);

// Workers keep the state in a file each: worker i's at sharepath(path, i).
std::string sharepath(const std::string &path, uint32_t worker);

// The newest of the state files at `path` (a worker's, or one process's at `path` itself), or
// `path` when there is none: where the maze is read from when workers start.
std::string neweststate(const std::string &path);

// In worker `self` of `workers`, whose sest holds the maze and no player: takes from every state
// file at `path`, newest first, the players it plays that no newer file gave it (one process's
// file, and those of a crew of another size, included), leaving out a file of another maze with a
// log line. False, with the reason on standard error, when a file cannot be read.
bool loadshare(const std::string &path, uint32_t workers, uint32_t self, ServerState &sest);

// Replaces the file at `path` with `bytes` so that a crash at any point leaves either the old
// file or the new one, whole: a nameless file in its directory (owner-only), written, synced,
// given the name `tmp` (from tmpname), renamed over, and the directory synced. Returns "" or what
// failed, with the temporary file removed and the old file untouched.
std::string writestate(const std::string &path, std::string_view bytes, const std::string &tmp);

// A name beside `path` for one write's temporary file, new for each write.
std::string tmpname(const std::string &path);

// The maze dump that mkroom logs, for a room that came from elsewhere.
void dumpmaze(const Room &room, std::ostream &log);

// Writes the state every `seconds` while the loop runs.
bool persiststart(Persist &ps, Net &net, const std::string &path, unsigned seconds);
// Kills the write in progress, if any (`why` says what for, in the line that logs its end),
// without waiting for it to die.
void persistkill(Persist &ps, const char *why);
// Ends the write in progress, killing it unless persistkill has, waits for it and logs how it
// ended: once this returns, no write of this process's can rename a file over the state file
// until the next one starts.
void persisthalt(Persist &ps, const char *why);
// No more writes: another process keeps the state from now on.
void persistpause(Persist &ps);
// After the loop: ends a write in progress (persisthalt), writes the state once more (unless
// `last` is false: another process has it now) and frees the events.
void persiststop(Persist &ps, bool last = true);
