#pragma once
#include <chrono>

// The tick's schedule as plain arithmetic on a monotonic clock, which never steps: a wall-clock
// change can neither move players backwards nor throw them across the jump.
using Mono = std::chrono::steady_clock::time_point;
using Micros = std::chrono::microseconds;

struct Tickclock {
    Mono tlast{};  // when the previous tick started: the next one's dt counts from here
    Mono tsched{}; // when the current tick is due
};

struct Tickstart {
    double dt = 0;   // seconds since the previous tick, in whole milliseconds
    double late = 0; // seconds past the tick's schedule, never negative
};

// The clock of a loop that starts at `now`: the first tick's dt counts from then.
Tickclock mkclock(Mono now, Micros interval);

// A tick starting at `now`. Each tick is due one interval after the previous one was due,
// unless it fell a whole interval behind, when the schedule starts again from now.
Tickstart tickstart(Tickclock &c, Mono now, Micros interval);

// How long after `done` (the tick's end) the next tick starts: at its schedule, but never
// sooner than `slice`, so that a tick which overran still leaves the sockets their turn.
Micros tickwait(const Tickclock &c, Mono done, Micros slice);
