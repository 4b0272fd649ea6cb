/*
 * Holds standard output back in memory and sends standard error out at once, keeping the two in
 * order. logout() appends to outbuf, logflush() writes it out, and the error writers flush it
 * before their own line. Positions from logmark() count from the start of the run, so
 * logtruncate() can tell what is still held and may be removed.
 */
#include "log.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "journalstream.h"

namespace veskclient {

namespace {
bool silent = false;
// Standard output not yet written, and how much was written before it.
std::string outbuf;
size_t written = 0;
// Past this a busy pass writes out what it holds at once: far more than
// the lines of the hub messages that HubConnection holds back.
constexpr size_t kOutLimit = 1 << 20;
}  // namespace

void setup_log_buffering() { setvbuf(stderr, nullptr, _IOLBF, 0); }

void log_silence() { silent = true; }

void logout(const char* fmt, ...) {
  if (silent) return;
  char line[512];
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    outbuf.append(line, static_cast<size_t>(n));
  } else if (n > 0) {
    // Lines of 512 characters or more do not fit with their terminator. They are formatted again
    // in place, with one extra byte for the terminator, which is then cut off.
    const size_t at = outbuf.size();
    outbuf.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&outbuf[at], static_cast<size_t>(n) + 1, fmt, again);
    outbuf.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
  va_end(ap);
  if (outbuf.size() > kOutLimit) logflush();
}

namespace {

void vlogerr(vesk::LogPriority priority, const char* fmt, va_list ap) {
  static vesk::PriorityStream err(stderr);
  if (silent) return;
  logflush();
  va_list again;
  va_copy(again, ap);
  // This pass only measures; the line is then built whole and handed over in one write.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  if (n > 0) {
    std::string line(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&line[0], line.size(), fmt, again);
    err.write(priority, line.data(), static_cast<size_t>(n));
  }
  va_end(again);
  fflush(stderr);
}

}  // namespace

void logerr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogerr(vesk::LogPriority::Error, fmt, ap);
  va_end(ap);
}

void logwarn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogerr(vesk::LogPriority::Warning, fmt, ap);
  va_end(ap);
}

void lognote(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogerr(vesk::LogPriority::Info, fmt, ap);
  va_end(ap);
}

void logflush() {
  size_t at = 0;
  while (at < outbuf.size()) {
    ssize_t n = write(STDOUT_FILENO, outbuf.data() + at, outbuf.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // A full non-blocking pipe is waited for in turns of up to a second, for as long as it stays
      // full.
      pollfd p = {STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, 1000);
    } else if (!(n < 0 && errno == EINTR)) {
      break;  // nobody reads standard output any more
    }
  }
  // Counts the whole buffer even when the loop gave up early, so that positions never run
  // backwards.
  written += outbuf.size();
  outbuf.clear();
}

size_t logmark() { return written + outbuf.size(); }

void logtruncate(size_t mark) {
  // With 1000 bytes written and 200 held, a mark of 1150 leaves 150 held. A mark below 1000
  // removes nothing, since those bytes are gone.
  if (mark >= written && mark - written < outbuf.size()) outbuf.resize(mark - written);
}

}  // namespace veskclient
