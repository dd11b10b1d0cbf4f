#pragma once
#include <event2/event.h>

#include "net.h"

// The timer's callback: one tick, then the timer armed for the next (`ptr` is the Net).
void dispatch(evutil_socket_t fd, short what, void *ptr);

// One tick: every bound player moved and sent its roomdata frame, in key order.
void tick(Net &net);
