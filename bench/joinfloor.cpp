// The floor of a join: a bare accept-read-reply-close loop on the game's port, one epoll loop and
// nothing else. The bench drives it with the same client as the server's joins and compares their
// CPU time per join.
//
// usage: joinfloor
//
// Listens on port 50200 (run it in a private network namespace) until killed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr uint16_t Port = 50200;

// The shape and size of the server's join reply for a ten-digit id: 101 bytes.
constexpr std::string_view Reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: 17\r\n"
                                   "Connection: Closed\r\n\r\nHello, 4294901761";

[[noreturn]] static void die(const char *what) {
    fprintf(stderr, "joinfloor: %s: %s\n", what, strerror(errno));
    exit(1);
}

int main() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (lfd < 0)
        die("socket");
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); // as the server's listener does
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(Port);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(lfd, SOMAXCONN) != 0)
        die("bind/listen");
    int ep = epoll_create1(0);
    if (ep < 0)
        die("epoll_create1");
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.fd = lfd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev) != 0)
        die("epoll_ctl");

    epoll_event evs[256];
    char buf[8192];
    for (;;) {
        int k = epoll_wait(ep, evs, 256, -1);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < k; ++i) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (;;) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0)
                        break; // EAGAIN: the queue is empty; anything else comes back on the next wake-up
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = c;
                    if (epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) != 0)
                        close(c);
                }
                continue;
            }
            // A join request is a few dozen bytes sent in one write, so on loopback one read holds it
            // whole; a floor has no business waiting for the rest of a cut request.
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n > 0 && write(fd, Reply.data(), Reply.size()) < 0)
                perror("joinfloor: write");
            close(fd); // also leaves the epoll set
        }
    }
}
