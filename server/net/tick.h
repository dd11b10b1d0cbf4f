#pragma once
#include <event2/event.h>

#include "net.h"

// The tick's priority: it runs before connection callbacks that are ready at the same time.
constexpr int TickPriority = 0;

// The tick keeps its own timer, a timerfd on the monotonic clock, so it goes off on time to the
// microsecond while the loop's own timers (deadlines, the log's write) make do with the cheap
// coarse clock. Returns false, logged, when the timer cannot be made.
bool tickstartup(Net &net);
void tickshutdown(Net &net);

// The timer's callback: one tick, then the timer armed for the next (`ptr` is the Net).
void dispatch(evutil_socket_t fd, short what, void *ptr);

// One tick: every bound player moved and sent its roomdata frame, in key order.
void tick(Net &net);

// Sends the rest of a tick under way, if any, at once: its players must not be left half served.
void tickfinish(Net &net);
// Arms the timer for the tick that net.clock says is next, as after a tick that just ended.
void tickrearm(Net &net);
