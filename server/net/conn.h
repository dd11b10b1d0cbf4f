#pragma once
#include <string_view>

#include <sys/types.h>

#include "handoff.h"
#include "net.h"

// A connection's life: set up at accept, fed to the core as bytes arrive, written to as the core
// and the tick produce bytes, torn down in one place.

// Makes the records and events of an accepted socket; null when that failed (logged, the socket
// closed). A connection `passed` on by another worker was accepted, counted and logged there,
// and any PROXY header it began with is read: `address` is its player's.
Conn *addconn(Net &net, int fd, const Addr &address, bool passed = false);

// A connection another worker passed on, with the `n` bytes it read there: set up, answered,
// and watched for more only when the answer leaves it open. `home` is the worker that accepted it.
void onpassed(Net &net, int fd, const Addr &address, uint16_t home, const char *buf, size_t n);

// A connection another process handed over, on its socket `fd`: set up as at accept, with its
// unread input and unsent output, and its deadline, hold or closing taken up again. Its core
// state is already in the net's ServerState. A session is not read until readsessions.
// Null when it could not be set up (logged; it is dropped).
Conn *adoptconn(Net &net, int fd, Moved &m);

// The deadline timer's callback: closes, without a reply, every connection that has waited too
// long for its first request (`ptr` is the Net).
void ondeadline(evutil_socket_t fd, short what, void *ptr);

// The quiet timer's callback: logs the counts of refusals swallowed by the once-a-second throttle
// whose source has gone quiet, as no later line of theirs will carry them (`ptr` is the Net).
void onquiet(evutil_socket_t fd, short what, void *ptr);

// Out of descriptors: closes the connection that has waited longest for its first request, to
// make room for a new one. False when no connection waits.
bool closeoldestwaiting(Net &net);

// What one read of the socket brought: `n` bytes at `data`, 0 at the end of the stream, or an
// error as -errno. Feeds the core and acts on what it says.
void onreceived(Conn &c, const char *data, ssize_t n);

// Hands what waits in c.in to the core again, as if it had just arrived, and reads on.
void replay(Conn &c);

// The one teardown path: unbinds the player, frees the events and the queue, closes the socket
// and forgets both records. The caller must not touch the connection afterwards.
void disconnect(Conn &c);

// Sends bytes, counted for /metrics. While nothing is queued they go straight to the socket;
// whatever it does not take, and any error, goes behind in the queue.
void queue(Conn &c, std::string_view bytes);
// Appends to the queue, which the socket drains when it can.
void enqueue(Conn &c, std::string_view bytes);

// A peer that stopped reading would otherwise grow its queue for as long as it stays connected.
// Returns true when the connection was dropped.
bool dropslow(Conn &c);
// Reads again the connections that had their share of reads before this tick.
void unthrottle(Net &net);
