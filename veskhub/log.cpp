/*
 * Sends log output through one shared PriorityStream on standard error, created at first use, with
 * a priority on each write.
 */
#include "log.h"

#include <cstdio>

#include "journalstream.h"

namespace veskhub {

namespace {

vesk::PriorityStream& standard_error() {
  static vesk::PriorityStream err(stderr);
  return err;
}

void write_line(vesk::LogPriority priority, const std::string& line) {
  standard_error().write(priority, line.data(), line.size());
  standard_error().write(priority, "\n", 1);
}

}  // namespace

// C allows setvbuf only before any other operation on the stream, so this has to run before the
// first log call.
void setup_log_buffering() { setvbuf(stderr, nullptr, _IOLBF, BUFSIZ); }

void log_line(const std::string& line) { write_line(vesk::LogPriority::Info, line); }
void log_warning(const std::string& line) { write_line(vesk::LogPriority::Warning, line); }
void log_error(const std::string& line) { write_line(vesk::LogPriority::Error, line); }

void log_text(const std::string& text) {
  standard_error().write(vesk::LogPriority::Info, text.data(), text.size());
}

}  // namespace veskhub
