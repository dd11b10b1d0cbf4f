#include "procfigs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "log.h"

// Listing the descriptor table costs about a microsecond a descriptor, 10 ms of the loop at 10,000
// connections: at one health check a second that would be a steady cost and a steady stall, so the
// count is redone at most every FdCountMs, which an alert over minutes does not notice.
static uint64_t fdcount() {
    static uint64_t n = 0;
    static std::chrono::steady_clock::time_point at;
    static bool once = false;
    auto now = std::chrono::steady_clock::now();
    if (once && now - at < std::chrono::milliseconds(FdCountMs))
        return n;
    // ".", ".." and the directory's own descriptor are not the server's.
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        logstream() << "Could not list /proc/self/fd: " << strerror(errno) << "\n";
        return n;
    }
    uint64_t seen = 0;
    while (dirent *e = readdir(d))
        seen += e->d_name[0] != '.';
    closedir(d);
    n = seen > 0 ? seen - 1 : 0;
    at = now;
    once = true;
    return n;
}

Procfigs readproc() {
    Procfigs p;
    // statm's second field is the resident set in pages; the file is one short line.
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0;
        if (fscanf(f, "%llu %llu", &size, &resident) == 2)
            p.rss = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        fclose(f);
    } else {
        logstream() << "Could not read /proc/self/statm: " << strerror(errno) << "\n";
    }
    p.fds = fdcount();
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
        p.maxfds = lim.rlim_cur;
    else
        logstream() << "Could not read the descriptor limit: " << strerror(errno) << "\n";
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        p.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    else
        logstream() << "Could not read the CPU time: " << strerror(errno) << "\n";
    return p;
}
