// Drives joins as fast as a fixed number of concurrent joiners can: connect, send a join request,
// read the reply to the server's close, start over. The bench points it at the server and at
// joinfloor alike, and divides each one's CPU time by the joins counted here.
//
// usage: joinload [--host A] [--port P] [-c JOINERS] [--seconds S] [--src-ips K] [--number N [--stride S]]
//
// Prints one JSON object on stdout: joins completed, joins per second, errors by kind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// A 200 reply to a join is about 100 bytes; anything longer is not one.
constexpr size_t MaxReply = 512;

namespace Ph {
constexpr int CONNECTING = 0, READING = 1;
}

struct Joiner {
    int fd = -1;
    int ph = Ph::CONNECTING;
    std::string reply;
};

struct Load {
    int ep = -1;
    sockaddr_in dst{};
    long srcips = 0;
    long number =
        -1; // the number the first join asks for, the next ones `stride` further on; -1: 1 to 65535 in turn
    unsigned long stride = 0;
    unsigned long started = 0;
    unsigned long joins = 0, econnect = 0, ereset = 0, ereply = 0;
    std::vector<Joiner> joiners;
};

static double mono() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

static void finish(Joiner &j) {
    close(j.fd); // also leaves the epoll set
    j.fd = -1;
}

static void sendreq(Load &ld, Joiner &j, uint32_t idx) {
    // Numbers cycle through 1..65535 so that no one number runs out of ids however long the run.
    char req[96];
    // A worker owns the numbers of one residue: a stride of the workers' count keeps every join its.
    unsigned long number = ld.started % 65535 + 1;
    if (ld.number >= 0)
        number = ld.number + (ld.stride ? ld.stride * (ld.started % (65536 / ld.stride)) : 0);
    int len = snprintf(req, sizeof req, "GET / HTTP/1.1\r\ncanijoinpls: %lu\r\n\r\n", number);
    if (write(j.fd, req, len) != len) {
        ++ld.econnect;
        return finish(j);
    }
    j.ph = Ph::READING;
    j.reply.clear();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = idx;
    epoll_ctl(ld.ep, EPOLL_CTL_MOD, j.fd, &ev);
}

static void start(Load &ld, uint32_t idx) {
    Joiner &j = ld.joiners[idx];
    ++ld.started;
    j.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (j.fd < 0) {
        ++ld.econnect;
        return;
    }
    if (ld.srcips > 0) {
        // The port is chosen at connect(), per destination, rather than from the whole range at bind().
        int one = 1;
        setsockopt(j.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(ld.started % ld.srcips));
        bind(j.fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
    }
    j.ph = Ph::CONNECTING;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = idx;
    epoll_ctl(ld.ep, EPOLL_CTL_ADD, j.fd, &ev);
    if (connect(j.fd, reinterpret_cast<sockaddr *>(&ld.dst), sizeof ld.dst) == 0)
        return sendreq(ld, j, idx);
    if (errno != EINPROGRESS) {
        ++ld.econnect;
        finish(j);
    }
}

static void onready(Load &ld, uint32_t idx) {
    Joiner &j = ld.joiners[idx];
    if (j.fd < 0)
        return;
    if (j.ph == Ph::CONNECTING) {
        int err = 0;
        socklen_t sl = sizeof err;
        getsockopt(j.fd, SOL_SOCKET, SO_ERROR, &err, &sl);
        if (err != 0) {
            ++ld.econnect;
            return finish(j);
        }
        return sendreq(ld, j, idx);
    }
    char buf[MaxReply];
    ssize_t n = read(j.fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n < 0) {
        ++ld.ereset;
        return finish(j);
    }
    if (n > 0 && j.reply.size() + n <= MaxReply) {
        j.reply.append(buf, n);
        return;
    }
    bool ok = n == 0 && j.reply.starts_with("HTTP/1.1 200 OK\r\n") &&
              j.reply.find("\r\n\r\nHello, ") != std::string::npos;
    ++(ok ? ld.joins : ld.ereply);
    finish(j);
}

static long arg(int argc, char **argv, int &i) {
    if (i + 1 >= argc) {
        fprintf(stderr, "joinload: %s needs a value\n", argv[i]);
        exit(2);
    }
    return strtol(argv[++i], nullptr, 10);
}

int main(int argc, char **argv) {
    Load ld;
    const char *host = "127.0.0.1";
    long port = 50200, conc = 64;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--host" && i + 1 < argc)
            host = argv[++i];
        else if (a == "--port")
            port = arg(argc, argv, i);
        else if (a == "-c")
            conc = arg(argc, argv, i);
        else if (a == "--seconds")
            seconds = static_cast<double>(arg(argc, argv, i));
        else if (a == "--src-ips")
            ld.srcips = arg(argc, argv, i);
        else if (a == "--number")
            ld.number = arg(argc, argv, i);
        else if (a == "--stride")
            ld.stride = static_cast<unsigned long>(arg(argc, argv, i));
        else {
            fprintf(stderr, "usage: joinload [--host A] [--port P] [-c JOINERS] [--seconds S] [--src-ips K] "
                            "[--number N]\n");
            return 2;
        }
    }
    ld.dst.sin_family = AF_INET;
    ld.dst.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &ld.dst.sin_addr) != 1 || conc <= 0 || seconds <= 0) {
        fprintf(stderr, "joinload: bad host, joiners or seconds\n");
        return 2;
    }
    ld.ep = epoll_create1(0);
    if (ld.ep < 0) {
        perror("joinload: epoll_create1");
        return 1;
    }
    ld.joiners.resize(conc);

    double t0 = mono(), end = t0 + seconds;
    for (uint32_t i = 0; i < ld.joiners.size(); ++i)
        start(ld, i);
    epoll_event evs[256];
    double now = t0;
    while (now < end) {
        int k = epoll_wait(ld.ep, evs, 256, 100);
        for (int i = 0; i < k; ++i)
            onready(ld, evs[i].data.u32);
        now = mono();
        // A joiner whose connection ended starts over; one that failed at once waits for the next pass.
        for (uint32_t i = 0; i < ld.joiners.size() && now < end; ++i)
            if (ld.joiners[i].fd < 0)
                start(ld, i);
    }
    double took = now - t0;
    printf("{\"joiners\": %ld, \"seconds\": %.3f, \"joins\": %lu, \"joins_per_s\": %.1f, "
           "\"errors\": {\"connect\": %lu, \"reset\": %lu, \"reply\": %lu}}\n",
           conc, took, ld.joins, static_cast<double>(ld.joins) / took, ld.econnect, ld.ereset, ld.ereply);
    return ld.joins > 0 && ld.econnect + ld.ereset + ld.ereply == 0 ? 0 : 1;
}
