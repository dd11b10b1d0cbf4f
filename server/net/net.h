#pragma once
#include <ostream>
#include <string>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include "state.h"

// The process's random source, seeded once from the random device.
extern Rng rng;

void onconnect(evconnlistener *listener, evutil_socket_t fd, sockaddr *address, int socklen, void *ptr);
void onsocketread(bufferevent *bev, void *ptr);
void onsocketwrite(bufferevent *bev, void *ptr);
void onsocketevent(bufferevent *bev, short events, void *ptr);
// The one teardown path: unbinds the player, frees the connection (closing its socket) and
// forgets its record. The caller must not touch either afterwards.
void disconnect(bufferevent *bev, ServerState &sest);

void dispatch(evutil_socket_t fd, short what, void *ptr);

// Error callbacks of the IPv4 and IPv6 listeners.
void accept_error_cb(evconnlistener *listener, void *ptr);
void accept_error_v6(evconnlistener *listener, void *ptr);

// The tick's priority: it runs before connection callbacks that are ready at the same time.
constexpr int TickPriority = 0;

// The event base: a precise monotonic timer, and a pass over ready connections that stops to let
// a due tick run. Null when the library has no usable back end.
event_base *mkbase();

// Opens a listener with the options both of ours share, plus `flags`.
evconnlistener *mklistener(ServerState &sest, const sockaddr *sa, int socklen, unsigned flags);

// Lines are collected in memory and written in one piece: one write per tick instead of several
// per player. Everything that logs goes through here, so lines keep their order.
std::ostream &logstream();
// Writes what was collected, now.
void logflush();
// From a callback: writes what was collected once the callbacks ready in this pass have run.
void logsoon();
// Sets up, and frees, the deferred write on the base.
void loginit(event_base *base);
void logdone();
