#include "log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "consts.h"

int LogBuf::overflow(int c) {
    if (c != EOF)
        pending += static_cast<char>(c);
    return c;
}

std::streamsize LogBuf::xsputn(const char *s, std::streamsize n) {
    pending.append(s, n);
    return n;
}

Logfd logfdfor(int fd) {
    struct stat st;
    // A file never waits for a reader. A descriptor that is not open fails every write, and the
    // lines are counted as dropped.
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode))
        return {fd, Logw::WRITE};
    if (S_ISSOCK(st.st_mode))
        return {fd, Logw::SEND};
    // O_NOCTTY: a terminal opened afresh must not become the process's controlling terminal.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0)
        return {own, Logw::WRITE};
    return {fd, Logw::POLLED};
}

void Logsink::choose() {
    if (dst.fd < 0)
        dst = logfdfor(STDOUT_FILENO);
}

ssize_t Logsink::put(const char *p, size_t n) {
    if (dst.how == Logw::SEND)
        return send(dst.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (dst.how == Logw::POLLED) {
        // A pipe that polls writable has a free page, so PIPE_BUF bytes go in without a wait.
        pollfd pf{dst.fd, POLLOUT, 0};
        int r = poll(&pf, 1, 0);
        if (r <= 0) {
            if (r == 0)
                errno = EAGAIN;
            return -1;
        }
        n = std::min(n, size_t{PIPE_BUF});
    }
    return write(dst.fd, p, n);
}

// What of the `n` bytes held at `p` may go out in one write that no other writer's can cut: whole
// lines within PIPE_BUF, which a pipe takes whole or not at all. 0 while only the start of a line
// is held; a line longer than that goes in pieces, as it must.
static size_t wholelines(const char *p, size_t n) {
    size_t nl = std::string_view(p, std::min(n, size_t{PIPE_BUF})).rfind('\n');
    if (nl != std::string_view::npos)
        return nl + 1;
    return n >= PIPE_BUF ? PIPE_BUF : 0;
}

bool Logsink::writeout() {
    choose();
    offered = 0;
    behind = false;
    for (;;) {
        // The reader has taken everything: it learns what it missed, in the place it missed it.
        if (size() == 0 && dropping && atline)
            report();
        if (size() == 0) {
            held.clear();
            head = 0;
            return true;
        }
        size_t take = size();
        if (shared && (take = wholelines(held.data() + head, take)) == 0)
            return true; // the line in progress goes out with its end
        ssize_t n = put(held.data() + head, take);
        if (n > 0) {
            head += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        lose();
        return true;
    }
    behind = true;
    if (head >= held.size() / 2) {
        held.erase(0, head);
        head = 0;
    }
    if (writable)
        event_add(writable, nullptr);
    return false;
}

void Logsink::report() {
    held += std::to_string(dropped) + " lines dropped\n";
    dropped = 0;
    dropping = false;
}

void Logsink::count(uint64_t lines) {
    dropped += lines;
    if (tally)
        *tally += lines;
}

// A descriptor that fails other than by being full (its reader gone for good, say) takes none of
// what is held: those lines are lost, and so is the rest of a line in progress, which must not
// reach a later reader as a line of its own.
void Logsink::lose() {
    uint64_t lines = std::count(held.begin() + static_cast<std::ptrdiff_t>(head), held.end(), '\n');
    if (!atline && !skip) {
        skip = true;
        ++lines;
    }
    held.clear();
    head = 0;
    count(lines);
    dropping = true;
}

// Whether a line is kept is settled by its first byte, so a line goes whole or not at all,
// whatever pieces it comes in.
void Logsink::startline() {
    if (dropping && size() == 0)
        report();
    if (!dropping && size() >= bound)
        dropping = true;
    skip = dropping;
    if (skip)
        count(1);
}

int Logsink::overflow(int c) {
    if (c != EOF) {
        char ch = static_cast<char>(c);
        xsputn(&ch, 1);
    }
    return c;
}

std::streamsize Logsink::xsputn(const char *s, std::streamsize n) {
    if (n <= 0)
        return 0;
    std::string_view in(s, static_cast<size_t>(n));
    if (!dropping && size() + in.size() < bound) {
        // No line in it can start at the bound: all of it is kept.
        held.append(in);
        skip = false;
        atline = in.back() == '\n';
    } else {
        while (!in.empty()) {
            if (atline)
                startline();
            size_t nl = in.find('\n');
            size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
            if (!skip)
                held.append(in.data(), take);
            atline = nl != std::string_view::npos;
            in.remove_prefix(take);
        }
    }
    // Counted whether kept or not, so a reader behind is tried again as the log goes on, and a
    // reader that has come back in the middle of a long tick loses no more than it must.
    offered += static_cast<size_t>(n);
    if (flushat && offered >= flushat)
        writeout();
    return n;
}

static void onwritable(evutil_socket_t, short, void *ptr) {
    static_cast<Logsink *>(ptr)->writeout();
}

void Logsink::watch(event_base *base) {
    choose();
    unwatch();
    writable = event_new(base, dst.fd, EV_WRITE, onwritable, this);
}

void Logsink::unwatch() {
    if (writable)
        event_free(writable);
    writable = nullptr;
}

void Logsink::finish(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!writeout()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd pf{dst.fd, POLLOUT, 0};
        poll(&pf, 1, static_cast<int>(left.count()));
    }
}

static Logsink logsink(LogFlushBytes, MaxLogBacklog);
static std::ostream logout(&logsink);
static event *flushev = nullptr;

std::ostream &logstream() {
    return logout;
}

void logflush() {
    logsink.writeout();
}

static void onlogflush(evutil_socket_t, short, void *) {
    logsink.writeout();
}

void loginit(event_base *base, uint64_t *dropcount) {
    logsink.tally = dropcount;
    logsink.watch(base);
    flushev = evtimer_new(base, onlogflush, nullptr);
}

void logshared() {
    logsink.shared = true;
}

void logdone() {
    logsink.unwatch();
    logsink.finish(LogStopWaitMs);
    logsink.tally = nullptr;
    if (flushev)
        event_free(flushev);
    flushev = nullptr;
}

void logsoon() {
    if (!flushev) {
        logsink.writeout();
        return;
    }
    // The first line since the last write starts the clock: whatever the loop logs meanwhile, in
    // however many passes, goes out in that one write (a big pile has gone out by itself already).
    // A reader that is behind is written to when it takes more, by the sink's own event.
    if (logsink.size() == 0 || logsink.stalled() || evtimer_pending(flushev, nullptr))
        return;
    timeval delay{0, static_cast<suseconds_t>(LogDelayMs * 1000)};
    evtimer_add(flushev, &delay);
}
