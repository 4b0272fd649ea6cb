#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "journalstream.h"

namespace veskclient {

namespace {
bool silent = false;
// One pass of a busy bridge writes a few kilobytes of progress lines.
constexpr size_t kStdoutBuffer = 1 << 16;
}  // namespace

void setup_log_buffering() {
  setvbuf(stdout, nullptr, _IOFBF, kStdoutBuffer);
  setvbuf(stderr, nullptr, _IOLBF, 0);
}

void log_silence() { silent = true; }

void logout(const char* fmt, ...) {
  if (silent) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

namespace {

void vlogerr(vesk::LogPriority priority, const char* fmt, va_list ap) {
  static vesk::PriorityStream err(stderr);
  if (silent) return;
  fflush(stdout);
  va_list again;
  va_copy(again, ap);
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

void logflush() { fflush(stdout); }

}  // namespace veskclient
