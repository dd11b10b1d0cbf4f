#include "procfigs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "log.h"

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
    // One entry per descriptor, bounded by the limit below; ".", ".." and the directory's own
    // descriptor are not the server's.
    if (DIR *d = opendir("/proc/self/fd")) {
        uint64_t n = 0;
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        p.fds = n > 0 ? n - 1 : 0;
    } else {
        logstream() << "Could not list /proc/self/fd: " << strerror(errno) << "\n";
    }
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
