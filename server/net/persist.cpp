#include "persist.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "maze.h"
#include "session.h"
#include "snapshot.h"

static double msince(Mono t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

static std::string fixed(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

static std::string errtext(const std::string &what) {
    return what + ": " + strerror(errno);
}

// The directory whose entry the rename changes, as the path names it.
static std::string dirof(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string tmpname(const std::string &path) {
    // Drawn at random, so no file anyone put beside the state file beforehand can be the one a
    // write needs: a fixed name there (a directory, another user's file in a sticky directory)
    // would block every write for good. The clock stands in while the kernel's pool is not ready.
    uint64_t r = std::chrono::steady_clock::now().time_since_epoch().count();
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
        r ^= static_cast<uint64_t>(getpid()) << 32;
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
    return path + "." + buf + ".tmp";
}

std::string writestate(const std::string &path, std::string_view bytes, const std::string &tmp) {
    std::string dir = dirof(path);
    // Nameless until it is whole: a crash or a kill while it is written leaves nothing behind. A
    // file system without O_TMPFILE (NFS, for one) gets a named file, made new under `tmp`.
    bool named = false;
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        named = true;
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    std::string what = named ? tmp : "a temporary file in " + dir;
    if (fd < 0)
        return errtext("creating " + what);
    auto fail = [&](const std::string &doing) {
        std::string why = errtext(doing);
        close(fd);
        if (named)
            unlink(tmp.c_str());
        return why;
    };
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("writing " + what);
        done += n;
    }
    // Without it the rename could reach the disk before the data, and a power cut would leave
    // an empty file under the old name.
    if (fsync(fd) != 0)
        return fail("syncing " + what);
    if (!named) {
        // linkat's AT_EMPTY_PATH wants a capability; the descriptor's /proc link does not.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail("naming " + what + " as " + tmp);
    }
    if (close(fd) != 0) { // a network file system reports a failed write here
        std::string why = errtext("closing " + tmp);
        unlink(tmp.c_str());
        return why;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errtext("renaming " + tmp + " to " + path);
        unlink(tmp.c_str());
        return why;
    }
    // The rename itself is only durable once the directory is.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errtext("written, but opening its directory " + dir + " to sync it");
    int synced = fsync(dfd);
    std::string why = synced != 0 ? errtext("written, but syncing its directory " + dir) : "";
    close(dfd);
    return why;
}

// What a failed write leaves at `path`, for its log line: the last good file, or nothing yet.
static bool previous(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void dumpmaze(const Room &room, std::ostream &log) {
    for (uint8_t cell : room.rmaze)
        log << unsigned(cell) << ' ';
    log << '\n';
}

// Renames the file aside under a name no other file has, so that no earlier state is lost.
static bool putaside(const std::string &path, std::string &aside) {
    std::string stem = path + "." + std::to_string(time(nullptr));
    for (int k = 0; k < 100; ++k) {
        aside = stem;
        if (k)
            aside.append(".").append(std::to_string(k));
        aside.append(".aside");
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    return false;
}

static bool refuse(const std::string &path, const std::string &why) {
    std::cerr << "mazeserver: the state file " << path << " cannot be used: " << why
              << ". It is left as it is; --state-fresh puts it aside and starts with a new maze.\n";
    return false;
}

static std::string kindof(mode_t mode) {
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "of mode " + std::to_string(mode);
}

// Reads the state file open at `fd` into sest, or says why not. Nothing is read past the head
// until the head has announced the file's size and the size matches: a file of any length that
// is not ours costs its first 20 bytes, and memory is never asked for more than the file holds.
static std::string readstate(int fd, ServerState &sest, uint64_t &size) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file but " + kindof(st.st_mode);
    char head[StateHeadBytes];
    size_t got = 0;
    // Both reads stop at the size fstat gave: a file that grows meanwhile is judged as it was.
    auto fill = [&](char *to, size_t want) {
        while (got < want) {
            ssize_t n = read(fd, to + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0;
            got += n;
        }
        return true;
    };
    if (!fill(head, std::min<uint64_t>(StateHeadBytes, st.st_size)))
        return strerror(errno);
    if (std::string why = judgehead(std::string_view(head, got), st.st_size); !why.empty())
        return why;
    size = st.st_size;
    // Within the checked size a big file may still not fit this process's memory limit.
    try {
        std::string bytes(size, '\0');
        std::copy(head, head + got, bytes.data());
        if (!fill(bytes.data(), size))
            return strerror(errno);
        bytes.resize(got); // a file that shrank meanwhile is refused as cut short
        return decodestate(bytes, sest);
    } catch (const std::bad_alloc &) {
        return "not enough memory to load its " + std::to_string(size) + " bytes";
    }
}

// The state files a crew of workers, or one process, may have left at `path`: the newest first.
static std::vector<std::string> statefiles(const std::string &path) {
    std::vector<std::pair<timespec, std::string>> found;
    for (uint32_t i = 0; i <= MaxWorkers; ++i) {
        std::string name = i == 0 ? path : sharepath(path, i - 1);
        struct stat st;
        if (stat(name.c_str(), &st) == 0)
            found.push_back({st.st_mtim, name});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec
                                                : a.first.tv_nsec > b.first.tv_nsec;
    });
    std::vector<std::string> out;
    for (auto &f : found)
        out.push_back(std::move(f.second));
    return out;
}

std::string sharepath(const std::string &path, uint32_t worker) {
    return path + "." + std::to_string(worker);
}

std::string neweststate(const std::string &path) {
    std::vector<std::string> files = statefiles(path);
    return files.empty() ? path : files.front();
}

static bool samemaze(const ServerState &a, const ServerState &b) {
    if (a.rooms.size() != b.rooms.size() || a.campaign.size() != b.campaign.size())
        return false;
    for (const auto &[rid, room] : a.rooms) {
        auto it = b.rooms.find(rid);
        if (it == b.rooms.end() || it->second.rwidth != room.rwidth || it->second.rmaze != room.rmaze)
            return false;
    }
    return true;
}

bool loadshare(const std::string &path, uint32_t workers, uint32_t self, ServerState &sest) {
    Mono t = std::chrono::steady_clock::now();
    std::vector<std::string> files = statefiles(path);
    uint64_t taken = 0;
    for (const std::string &name : files) {
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return refuse(name, strerror(errno));
        ServerState from;
        uint64_t size = 0;
        std::string why = readstate(fd, from, size);
        close(fd);
        if (!why.empty())
            return refuse(name, why);
        if (!samemaze(from, sest)) {
            logstream() << "The state file " << name << " holds another maze: its players are left out\n";
            continue;
        }
        taken += takeplayers(sest, from, workers, self);
    }
    logstream() << "Worker " << self << " took " << taken << " players from " << files.size()
                << " state file(s) in " << fixed(msince(t)) << " ms\n";
    if (uint64_t gone = trimplayers(sest))
        logstream() << "Gave up " << gone << " players, oldest without a session first: "
                    << "--max-players gives each worker " << sest.maxplayers << "\n";
    return true;
}

bool loadstate(const std::string &path, bool fresh, ServerState &sest) {
    std::string note;
    if (fresh) {
        // A crew of workers' files too: a worker takes its players from every one of them at its start.
        struct stat st;
        std::string aside;
        int r = lstat(path.c_str(), &st);
        if (r != 0 && errno != ENOENT)
            return refuse(path, strerror(errno));
        if (r == 0 && !putaside(path, aside))
            return refuse(path, errtext("renaming it aside"));
        if (r == 0)
            note = "Starting afresh: the state file " + path + " was renamed to " + aside + "\n";
        for (uint32_t i = 0; i < MaxWorkers; ++i) {
            std::string share = sharepath(path, i);
            if (lstat(share.c_str(), &st) != 0)
                continue;
            if (!putaside(share, aside))
                return refuse(share, errtext("renaming it aside"));
            note += "Starting afresh: the state file " + share + " was renamed to " + aside + "\n";
        }
        if (note.empty())
            note = "Starting afresh: there was no state file at " + path + "\n";
    } else {
        Mono t = std::chrono::steady_clock::now();
        // Followed if it is a link: an operator may keep the file elsewhere. Non-blocking, so a
        // FIFO there cannot hold the start in open(); fstat then refuses it before any read.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno != ENOENT)
            return refuse(path, strerror(errno));
        if (fd < 0) {
            note = "No state file at " + path + ": starting with a new maze and no players\n";
        } else {
            uint64_t size = 0;
            std::string why = readstate(fd, sest, size);
            close(fd);
            if (!why.empty())
                return refuse(path, why);
            for (const Room *room : sest.campaign)
                dumpmaze(*room, logstream());
            logstream() << "Loaded the state file " << path << ": " << sest.rooms.size() << " room(s), "
                        << sest.players.size() << " players, " << size << " bytes in " << fixed(msince(t))
                        << " ms; every player is without a session\n";
            if (uint64_t gone = trimplayers(sest))
                logstream() << "Gave up " << gone << " players, oldest without a session first: "
                            << "--max-players is " << sest.maxplayers << "\n";
            return true;
        }
    }
    sest.campaign.push_back(mkroom(sest, RoomWidth, rng, logstream()));
    logstream() << note;
    return true;
}

// In the child, which shares the parent's open files: it must leave the loop's descriptors,
// the log's buffer and the parent's signal handlers alone, and end with _exit.
[[noreturn]] static void childwrite(const Persist &ps, int out, pid_t parent, const sigset_t &mask) {
    // libevent's handlers would pass a signal meant for the child on to the parent's loop.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // The game before the file: on a busy machine a write may take longer, never a tick.
    setpriority(PRIO_PROCESS, 0, 19);
    // A write outliving a killed server could rename its file over the next server's.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A connection the parent closes must close now, not once the child is done with its copy.
    if (dup2(out, 3) < 0)
        _exit(1);
    close_range(4, ~0u, 0);
    Mono t = std::chrono::steady_clock::now();
    std::string bytes = encodestate(*ps.sest);
    double encodems = msince(t);
    t = std::chrono::steady_clock::now();
    std::string why = writestate(ps.path, bytes, ps.tmp);
    std::string report = why.empty() ? "ok " + std::to_string(ps.sest->players.size()) + " " +
                                           std::to_string(bytes.size()) + " " + fixed(encodems) + " " +
                                           fixed(msince(t)) + "\n"
                                     : "error " + why + "\n";
    ssize_t n = write(3, report.data(), report.size());
    _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
}

// Logs how the write by the child ended, given its report and its wait status.
static void logended(Persist &ps, int status) {
    std::ostream &log = logstream();
    if (ps.got.starts_with("ok ")) {
        unsigned long long players = 0, bytes = 0;
        double encodems = 0, writems = 0;
        sscanf(ps.got.c_str(), "ok %llu %llu %lf %lf", &players, &bytes, &encodems, &writems);
        log << "Wrote the state file " << ps.path << ": " << players << " players, " << bytes
            << " bytes; fork " << fixed(ps.forkms) << " ms, encoding " << fixed(encodems) << " ms, writing "
            << fixed(writems) << " ms, " << fixed(msince(ps.began)) << " ms in all\n";
    } else if (ps.got.starts_with("error ")) {
        log << "Could not write the state file " << ps.path << ": "
            << std::string_view(ps.got).substr(6, ps.got.size() - 7)
            << (previous(ps.path) ? "; the previous one stays\n" : "; there is no previous one\n");
    } else {
        // Gone before it reported: killed between its link and its rename, it leaves its
        // temporary file under the name it was given (a nameless one the kernel frees).
        unlink(ps.tmp.c_str());
        if (ps.halting && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            log << "Stopped the state write (process " << ps.child << ") " << ps.halting
                << " before it ended";
        else
            log << "The state write (process " << ps.child << ") ended without a report ("
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "status " + std::to_string(WEXITSTATUS(status)))
                << ")";
        log << (previous(ps.path) ? "; the previous state file stays\n"
                                  : "; there is no previous state file\n");
    }
    logsoon();
    ps.child = -1;
    ps.halting = nullptr;
    ps.got.clear();
}

// The report is complete once its pipe ends; the child may take a moment more to be reapable.
static void onreap(evutil_socket_t, short, void *ptr) {
    Persist &ps = *static_cast<Persist *>(ptr);
    int status = 0;
    pid_t r = waitpid(ps.child, &status, WNOHANG);
    if (r == 0) {
        timeval soon{0, 1000};
        event_add(ps.reapev, &soon);
        return;
    }
    if (r < 0)
        logstream() << "Could not reap the state write: " << strerror(errno) << "\n";
    logended(ps, status);
}

static void closereport(Persist &ps) {
    if (ps.reportev)
        event_free(ps.reportev);
    ps.reportev = nullptr;
    if (ps.report >= 0)
        close(ps.report);
    ps.report = -1;
}

static void onreport(evutil_socket_t fd, short, void *ptr) {
    Persist &ps = *static_cast<Persist *>(ptr);
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && ps.got.size() < 4096) // one line; more than that is not a report of ours
        ps.got.append(buf, n);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
        return;
    closereport(ps);
    onreap(-1, 0, &ps);
}

static void startwrite(Persist &ps) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        logstream() << "Could not start a state write: " << errtext("pipe") << "\n";
        return;
    }
    // Every signal waits until the child has put its own handlers in place.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t parent = getpid();
    ps.tmp = tmpname(ps.path); // chosen here, so that this process can remove it if the child dies
    Mono t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        childwrite(ps, fds[1], parent, old);
    int err = errno;
    ps.forkms = msince(t);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        logstream() << "Could not start a state write: fork: " << strerror(err) << "\n";
        return;
    }
    ps.child = pid;
    ps.began = t;
    ps.report = fds[0];
    fcntl(ps.report, F_SETFL, O_NONBLOCK);
    ps.reportev = event_new(ps.eb, ps.report, EV_READ | EV_PERSIST, onreport, &ps);
    if (!ps.reportev || event_add(ps.reportev, nullptr) != 0) {
        // Nothing would ever reap it: wait for it here, once.
        logstream() << "Could not watch the state write; waiting for it\n";
        closereport(ps);
        int status = 0;
        waitpid(pid, &status, 0);
        logended(ps, status);
    }
}

static void onfork(evutil_socket_t, short, void *ptr) {
    startwrite(*static_cast<Persist *>(ptr));
}

static void ontimer(evutil_socket_t, short, void *ptr) {
    Persist &ps = *static_cast<Persist *>(ptr);
    if (ps.child > 0 || event_pending(ps.forkev, EV_TIMEOUT, nullptr)) {
        // A queue of writes would only fall further behind; the next one has newer state anyway.
        logstream() << "Skipping a state write: the previous one, started " << fixed(msince(ps.began))
                    << " ms ago, is still running\n";
        logsoon();
        return;
    }
    // The loop stands still while fork() copies the page tables (milliseconds at a million
    // players): a tick due meanwhile would start that late, so the fork waits until it has begun.
    Mono now = std::chrono::steady_clock::now();
    auto clear = std::chrono::milliseconds(ForkClearMs);
    if (ps.clock && ps.clock->tsched > now && ps.clock->tsched - now < clear) {
        timeval after = tvof(std::chrono::ceil<Micros>(ps.clock->tsched - now + clear));
        event_add(ps.forkev, &after);
        return;
    }
    startwrite(ps);
}

bool persiststart(Persist &ps, Net &net, const std::string &path, unsigned seconds) {
    ps.path = path;
    ps.sest = net.sest;
    ps.eb = net.eb;
    ps.clock = &net.clock;
    ps.timer = event_new(ps.eb, -1, EV_PERSIST, ontimer, &ps);
    ps.forkev = evtimer_new(ps.eb, onfork, &ps);
    ps.reapev = evtimer_new(ps.eb, onreap, &ps);
    timeval every{static_cast<time_t>(seconds), 0};
    if (!ps.timer || !ps.forkev || !ps.reapev || event_add(ps.timer, &every) != 0) {
        logstream() << "Could not arm the state file's timer: it is written only at a graceful stop\n";
        return false;
    }
    return true;
}

void persistpause(Persist &ps) {
    for (event *ev : {ps.timer, ps.forkev})
        if (ev)
            event_del(ev);
}

void persistkill(Persist &ps, const char *why) {
    // Its rename must not land after the next writer's, and at nice 19 on a busy machine it may
    // take seconds: what it writes is older than what comes next anyway.
    if (ps.child > 0 && !ps.halting && kill(ps.child, SIGKILL) == 0)
        ps.halting = why;
}

void persisthalt(Persist &ps, const char *why) {
    if (ps.child <= 0)
        return;
    persistkill(ps, why);
    // Killed, it may still be inside a rename it had begun; reaped, it renames nothing more. Its
    // memory goes first, at nice 19: 7 to 340 ms at a million players on a busy machine.
    int status = 0;
    while (waitpid(ps.child, &status, 0) < 0 && errno == EINTR) {
    }
    // A report it finished meanwhile is still in the pipe.
    char buf[512];
    ssize_t n;
    while (ps.report >= 0 && (n = read(ps.report, buf, sizeof buf)) > 0)
        ps.got.append(buf, n);
    closereport(ps);
    if (ps.reapev)
        event_del(ps.reapev); // with no child left, its waitpid would reap any child of ours
    logended(ps, status);
}

void persiststop(Persist &ps, bool last) {
    persisthalt(ps, "at the stop");
    for (event *ev : {ps.timer, ps.forkev, ps.reapev})
        if (ev)
            event_free(ev);
    ps.timer = ps.forkev = ps.reapev = nullptr;
    if (!ps.sest || !last)
        return;
    Mono t = std::chrono::steady_clock::now();
    std::string bytes = encodestate(*ps.sest);
    double encodems = msince(t);
    t = std::chrono::steady_clock::now();
    if (std::string why = writestate(ps.path, bytes, tmpname(ps.path)); !why.empty())
        logstream() << "Could not write the state file " << ps.path << " at the stop: " << why
                    << (previous(ps.path) ? "; the previous one stays\n" : "; there is no previous one\n");
    else
        logstream() << "Wrote the state file " << ps.path << " at the stop: " << ps.sest->players.size()
                    << " players, " << bytes.size() << " bytes; encoding " << fixed(encodems)
                    << " ms, writing " << fixed(msince(t)) << " ms\n";
    logflush();
}
