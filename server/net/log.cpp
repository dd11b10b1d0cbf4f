#include "log.h"

#include <cerrno>
#include <cstdio>

#include <event2/event.h>
#include <unistd.h>

#include "consts.h"

void LogBuf::flushout() {
    size_t done = 0;
    while (done < pending.size()) {
        ssize_t n = write(STDOUT_FILENO, pending.data() + done, pending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a log nobody can take is lost, never the game
        done += n;
    }
    pending.clear();
}

int LogBuf::overflow(int c) {
    if (c != EOF)
        pending += static_cast<char>(c);
    if (flushat && pending.size() >= flushat)
        flushout();
    return c;
}

std::streamsize LogBuf::xsputn(const char *s, std::streamsize n) {
    pending.append(s, n);
    if (flushat && pending.size() >= flushat)
        flushout();
    return n;
}

static LogBuf logbuf(LogFlushBytes);
static std::ostream logout(&logbuf);
static event *flushev = nullptr;

std::ostream &logstream() {
    return logout;
}

void logflush() {
    logbuf.flushout();
}

static void onlogflush(evutil_socket_t, short, void *) {
    logbuf.flushout();
}

void loginit(event_base *base) {
    flushev = evtimer_new(base, onlogflush, nullptr);
}

void logdone() {
    logflush();
    if (flushev)
        event_free(flushev);
    flushev = nullptr;
}

void logsoon() {
    if (!flushev)
        return logbuf.flushout();
    // The first line since the last write starts the clock: whatever the loop logs meanwhile, in
    // however many passes, goes out in that one write (a big pile has gone out by itself already).
    if (logbuf.size() == 0 || evtimer_pending(flushev, nullptr))
        return;
    timeval delay{0, static_cast<suseconds_t>(LogDelayMs * 1000)};
    evtimer_add(flushev, &delay);
}
