#include "notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"

void notify(std::string_view state) {
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return;
    std::string_view path = name;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        logstream() << "Could not tell the service manager that this process is ready: NOTIFY_SOCKET is too "
                       "long\n";
        return;
    }
    memcpy(sa.sun_path, path.data(), path.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + path.size();
    if (path[0] == '@')
        sa.sun_path[0] = '\0'; // abstract: the name is the bytes after the NUL, with no terminator
    else
        ++len;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ssize_t sent =
        fd < 0 ? -1
               : sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), len);
    if (sent != static_cast<ssize_t>(state.size()))
        logstream() << "Could not tell the service manager at " << path
                    << " that this process is ready: " << strerror(errno) << "\n";
    if (fd >= 0)
        close(fd);
}

// No sync: a pid file means nothing after a power cut, and a successor writes it before its old
// process may exit, while the sessions wait for their next tick.
bool pidfilewrite(const std::string &path) {
    std::string tmp = path + ".tmp", text = std::to_string(getpid()) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        logstream() << "Could not write the pid file " << path << ": " << strerror(errno) << "\n";
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void pidfileremove(const std::string &path) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid == getpid() && unlink(path.c_str()) != 0)
        logstream() << "Could not remove the pid file " << path << ": " << strerror(errno) << "\n";
}
