#pragma once
#include <string>

#include <event2/listener.h>

#include "net.h"

// A socket address as the core keeps it; family 0 for anything but IPv4 and IPv6.
Addr addrof(const sockaddr *sa);

// A bound socket for a listener, with the options all of ours share (IPv6 only, for `v6only`; in
// a group of sockets on the same port, for `reuseport`); -1 when it cannot be made or bound, with
// `why` saying which step failed and the system's reason.
int mklistenfd(const sockaddr *sa, int socklen, bool v6only, bool reuseport, std::string &why);

// Opens a listener with the options both of ours share (IPv6 only, for `v6only`); accepted
// sockets go to addconn. Null when the socket cannot be made, bound or listened on, with `why`
// saying which and the system's reason.
evconnlistener *mklistener(Net &net, const sockaddr *sa, int socklen, bool v6only, std::string &why);

// Error callbacks of the IPv4 and IPv6 listeners.
void accept_error_cb(evconnlistener *listener, void *ptr);
void accept_error_v6(evconnlistener *listener, void *ptr);

// The same for a listening socket that another process opened and handed over.
evconnlistener *adoptlistener(Net &net, int fd);
