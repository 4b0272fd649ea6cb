#ifndef VESKHUB_LOG_H
#define VESKHUB_LOG_H

#include <string>

namespace veskhub {

/// Line-buffers standard error, so that each line leaves the process whole
/// and at once, also into a pipe or the journal. Called once from main.
void setup_log_buffering();

/// Writes one line, adding its line break, to standard error.
void log_line(const std::string& line);

}  // namespace veskhub

#endif
