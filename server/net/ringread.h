#pragma once
#include <cstddef>

#include "net.h"

// Sessions' reads through io_uring. A session's commands would each cost the loop a wake-up, a
// poll and a recv(): thousands a second, more system calls than the tick's sends. Instead each
// bound socket has one standing multishot receive whose data lands in buffers from a shared pool,
// and the kernel holds the finished receives until the server collects them, every ReadDrainMs
// (less often while nothing comes) and before each tick, all in one kernel entry. A command takes
// effect at the next tick anyway.

// Sets up the ring and a pool of `buffers` buffers (a power of two); without them (an older
// kernel) sessions are read by the loop as joins are. Logs which it is. Called once the tick's
// sends have a ring.
void readstart(Net &net, unsigned buffers);
void readstop(Net &net);

// Moves a session's reads from the loop to the ring, once its player is bound. Whatever the
// loop read before stays first: the ring reads only what arrives after.
void readbyring(Conn &c);
// The bound sessions of a net that has just taken over, moved to the ring all at once: a kernel
// entry for every TickBatch of them, where one each would cost a system call per session while
// every player waits for the first tick. Those the ring cannot take are read by the loop.
void readsessions(Net &net);
// Calls the connection's receive back, so that closing its socket really closes it.
void readforget(Conn &c);
struct Collected {
    size_t receives = 0; // handed on to their connections
    bool paused = false; // cut short at the collection's bound: collect again soon
};
// Hands every receive finished so far to its connection, in order, each session up to its share
// of the tick, the whole up to the collection's bound; when cut short there, the next collection
// comes in the loop's next pass.
Collected readdrain(Net &net);
// Reads again the sessions that had their share: each tick, before its collection, and at a
// stop, which waits for their close. Their bytes waited in their sockets, in order.
void readshare(Net &net);

// Ends every session's standing receive and hands on what the receives finished until then, so
// that every byte read so far has reached its connection and every later one waits in its
// socket, for another process to read. False when the kernel had not called every receive back
// within `ms`; the reads are stopped either way, until readresume.
bool readquiesce(Net &net, unsigned ms);
// Makes the receives of the sessions still read here again, after a quiesce.
void readresume(Net &net);
