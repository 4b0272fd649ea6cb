#ifndef VESK_LOG_H
#define VESK_LOG_H

namespace veskclient {

// Every line the bridge writes goes through these two, so that standard
// output and standard error keep the order in which they were written even
// when both end up in one pipe or in the journal.

/// Line-buffers both streams; called once at the start of main.
void setup_log_buffering();

/// Drops every line from here on (fuzz targets, which run millions of inputs).
void log_silence();

/// printf to standard output (progress lines).
void logout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// printf to standard error: an error (the run ends, or something is lost);
/// standard output is flushed first so that a partial progress line stays
/// in front. In the journal the lines are filed as errors.
void logerr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// As logerr, for a warning: something went wrong and the bridge carries on.
void logwarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// As logerr, for a notice on standard error that is neither (a link that
/// is back, what -v adds).
void lognote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace veskclient

#endif
