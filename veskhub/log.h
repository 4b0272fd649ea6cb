#ifndef VESKHUB_LOG_H
#define VESKHUB_LOG_H

#include <string>

namespace veskhub {

/// Line-buffers standard error, so that each line leaves the process whole
/// and at once, also into a pipe or the journal. Called once from main.
void setup_log_buffering();

/// Writes one line, adding its line break, to standard error. In the
/// journal log_warning's lines are filed as warnings and log_error's as
/// errors; elsewhere the three write the same.
void log_line(const std::string& line);
void log_warning(const std::string& line);
void log_error(const std::string& line);

/// Writes text of any number of lines as log_line does (the usage text).
void log_text(const std::string& text);

}  // namespace veskhub

#endif
