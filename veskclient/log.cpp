#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "journalstream.h"

namespace veskclient {

void setup_log_buffering() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
}

namespace {
bool silent = false;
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

}  // namespace veskclient
