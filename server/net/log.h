#pragma once
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

struct event_base;

// Collects log lines in memory; flushout() hands them to standard output in one write.
class LogBuf : public std::streambuf {
  public:
    // Writes out by itself whenever `flushat` bytes are held; 0: only when told.
    explicit LogBuf(size_t flushat = 0) : flushat(flushat) {}
    void flushout();
    size_t size() const { return pending.size(); }
    std::string_view view() const { return pending; }
    void clear() { pending.clear(); }

  protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;

  private:
    size_t flushat;
    std::string pending;
};

// Lines are collected in memory and written in pieces: at most one write per LogDelayMs (or per
// LogFlushBytes) instead of several per player. Everything that logs goes through here, so lines keep their
// order.
std::ostream &logstream();
// Writes what was collected, now.
void logflush();
// From a callback: writes what was collected within LogDelayMs.
void logsoon();
// Sets up, and frees, the deferred write on the base.
void loginit(event_base *base);
void logdone();
