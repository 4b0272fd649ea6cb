#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <cstddef>

namespace veskclient {

// Every line the bridge writes goes through these, so that standard output
// and standard error keep the order in which they were written even when
// both end up in one pipe or in the journal. Standard output is written
// once per loop pass: logflush() at the end of each pass and before every
// wait, and the standard error writers before each of their lines.

/// Buffers standard output and line-buffers standard error; called once
/// at the start of main.
void setup_log_buffering();

/// Drops every line from here on (fuzz targets, which run millions of inputs).
void log_silence();

/// printf to standard output (progress lines).
void logout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// printf to standard error: an error (the run ends, or something is lost);
/// standard output is flushed first so that a progress line written before
/// it stays in front. In the journal the lines are filed as errors.
void logerr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// As logerr, for a warning: something went wrong and the bridge carries on.
void logwarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// As logerr, for a notice on standard error that is neither (a link that
/// is back, what -v adds).
void lognote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Writes out what standard output holds: before the bridge waits, and at
/// the end of each loop pass.
void logflush();

/// Where standard output stands: everything logged so far, written or not.
size_t logmark();

/// Takes back what was logged since `mark`, as far as it is not written yet:
/// the lines about hub messages that turned out not to go out.
void logtruncate(size_t mark);

}  // namespace veskclient

#endif
