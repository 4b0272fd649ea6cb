#include "log.h"

#include <cstdio>

namespace veskhub {

void setup_log_buffering() { setvbuf(stderr, nullptr, _IOLBF, BUFSIZ); }

void log_line(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stderr);
  fputc('\n', stderr);
}

}  // namespace veskhub
