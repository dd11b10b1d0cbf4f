#pragma once
#include <string>
#include <string_view>

// Telling a supervisor which process serves: the service manager through NOTIFY_SOCKET (its
// datagram protocol, as systemd's Type=notify speaks it), and a pid file for scripts.

// Sends `state` ("READY=1", "MAINPID=N\nREADY=1") to the socket NOTIFY_SOCKET names: a path, or
// an abstract name when it starts with '@'. Nothing at all when it is unset; a failure is logged
// and changes nothing else.
void notify(std::string_view state);

// Makes `path` hold this process's id, replaced whole so a reader never sees half of it, and
// readable by all, as pid files are. False,
// logged, when it cannot.
bool pidfilewrite(const std::string &path);
// Removes `path` if it still holds this process's id: after a handover it holds the successor's.
void pidfileremove(const std::string &path);
