/*
 * Each tick's start moves the due time on, and its end measures the wait left until then.
 */
#include "tickclock.h"

#include <algorithm>

Tickclock mkclock(Mono now, Micros interval) {
    return {now, now + interval};
}

Tickstart tickstart(Tickclock &c, Mono now, Micros interval) {
    Tickstart t;
    t.dt = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.tlast).count() / 1000.0;
    c.tlast = now;
    t.late = std::chrono::duration<double>(std::max(now - c.tsched, Mono::duration::zero())).count();
    c.tsched += interval;
    // With a 100 ms interval, starting 30 ms late leaves 70 to the next tick; 130 late, a full
    // 100.
    if (c.tsched < now)
        c.tsched = now + interval;
    return t;
}

Micros tickwait(const Tickclock &c, Mono done, Micros slice) {
    // Rounded up, or the wait could end just before the tick is due.
    return std::max(std::chrono::ceil<Micros>(c.tsched - done), slice);
}
