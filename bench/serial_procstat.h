#ifndef VESK_BENCH_SERIAL_PROCSTAT_H
#define VESK_BENCH_SERIAL_PROCSTAT_H

#include <sys/types.h>

#include <cstdint>

namespace veskbench {

/// CPU time the process has used so far, user and system, in nanoseconds;
/// -1 when it cannot be read. Scheduler statistics give nanoseconds where
/// the kernel keeps them; otherwise clock ticks, which are too coarse for
/// an idle process over a few seconds.
int64_t cpu_ns(pid_t pid);

/// Peak resident set (VmHWM) of the process in kilobytes; -1 when unknown.
int64_t peak_rss_kb(pid_t pid);

}  // namespace veskbench

#endif
