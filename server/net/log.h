#pragma once
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include <sys/types.h>

struct event;
struct event_base;

// Collects log lines in memory, for a caller that hands them on to the log later.
class LogBuf : public std::streambuf {
  public:
    size_t size() const { return pending.size(); }
    std::string_view view() const { return pending; }
    void clear() { pending.clear(); }

  protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;

  private:
    std::string pending;
};

// How a descriptor is written without ever waiting for its reader.
namespace Logw {
// write(): a non-blocking description of our own, or a file, which never waits
constexpr int WRITE = 0;
// send() with MSG_DONTWAIT: a stream socket, such as the journal's
constexpr int SEND = 1;
// A shared blocking pipe or terminal: at most PIPE_BUF bytes, once poll says it takes them
constexpr int POLLED = 2;
} // namespace Logw

struct Logfd {
    int fd = -1;
    int how = Logw::WRITE;
};

// The descriptor to write `fd`'s log through. Its file description may be shared (standard output
// inherited from a shell, a pipe also held by other processes), and O_NONBLOCK on it would turn
// their writes into errors: a pipe or terminal is opened afresh through /proc, which gives a
// description of our own to make non-blocking.
Logfd logfdfor(int fd);

// The process log's way out: lines wait here and go out as the descriptor takes them, never
// waiting for its reader. A reader more than `bound` bytes behind loses whole lines, never a piece
// of one, until it has taken everything held; then the line "N lines dropped" stands where they
// were.
class Logsink : public std::streambuf {
  public:
    // Writes by itself whenever another `flushat` bytes have come (0: only when told); lines over
    // `bound` bytes behind the reader are dropped.
    Logsink(size_t flushat, size_t bound) : flushat(flushat), bound(bound) {}
    // Where lines go; standard output unless told before the first write.
    void to(Logfd out) { dst = out; }
    // Writes what the descriptor takes now. False when some is left, the reader being behind; a
    // watched sink writes again by itself once the descriptor is writable.
    bool writeout();
    // Writes again by itself whenever the descriptor takes more, on `base`; unwatch() stops it.
    void watch(event_base *base);
    void unwatch();
    // Writes out, waiting up to `ms` for a reader that is behind; what it has not taken then is lost.
    void finish(int ms);
    size_t size() const { return held.size() - head; }
    bool stalled() const { return behind; }
    uint64_t *tally = nullptr; // counts every line dropped, for /metrics; null: not counted
    // Other processes write to the same descriptor: every write is whole lines, at most PIPE_BUF
    // bytes, so no line of theirs lands inside one of ours.
    bool shared = false;

  protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;

  private:
    void choose();
    void startline();
    void lose();
    void report();
    void count(uint64_t lines);
    ssize_t put(const char *p, size_t n);
    size_t flushat, bound;
    Logfd dst;
    event *writable = nullptr;
    std::string held;      // bytes from `head` on wait for the descriptor
    size_t head = 0;       // what has been written, so a slow reader costs no move per write
    bool atline = true;    // the next byte starts a line
    bool skip = false;     // the line in progress is dropped
    bool dropping = false; // lines are dropped until the reader has taken everything held
    bool behind = false;   // the descriptor took less than it was given
    uint64_t dropped = 0;  // lines dropped and not yet reported
    size_t offered = 0;    // bytes logged, kept or dropped, since the last write
};

// Lines are collected in memory and written in pieces: at most one write per LogDelayMs (or per
// LogFlushBytes) instead of several per player. Everything that logs goes through here, so lines keep their
// order.
std::ostream &logstream();
// Writes what the reader takes, now.
void logflush();
// From a callback: writes what was collected within LogDelayMs.
void logsoon();
// Sets up the deferred write on the base, counting dropped lines in `dropcount`. logdone gives
// the reader up to LogStopWaitMs for the rest, and frees what loginit made.
void loginit(event_base *base, uint64_t *dropcount);
// The process's log shares its descriptor with other processes from now on (Logsink::shared).
void logshared();
void logdone();
