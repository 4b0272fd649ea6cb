#include "log.h"

#include <cstdarg>
#include <cstdio>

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

void logerr(const char* fmt, ...) {
  if (silent) return;
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

}  // namespace veskclient
