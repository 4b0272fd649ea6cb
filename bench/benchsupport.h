#ifndef VESK_BENCH_BENCHSUPPORT_H
#define VESK_BENCH_BENCHSUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veskbench {

/// CPU time the process has used so far, user and system, in nanoseconds;
/// -1 when it cannot be read. Scheduler statistics give nanoseconds where
/// the kernel keeps them; otherwise clock ticks, which are too coarse for
/// an idle process over a few seconds.
int64_t cpu_ns(pid_t pid);

/// Peak resident set (VmHWM) of the process in kilobytes; -1 when unknown.
int64_t peak_rss_kb(pid_t pid);

/// A program under measurement, its standard output thrown away so that
/// what is measured is the program and not a reader of its log (standard
/// error too with `quiet_stderr`). `env` entries are added to, or replace,
/// the bench's own environment. Killed when it goes.
class QuietProcess {
 public:
  QuietProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               bool quiet_stderr = false);
  ~QuietProcess();
  QuietProcess(const QuietProcess&) = delete;
  QuietProcess& operator=(const QuietProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  double cpu_seconds() const { return cpu_ns(pid_) / 1e9; }

 private:
  pid_t pid_ = -1;
};

}  // namespace veskbench

#endif
