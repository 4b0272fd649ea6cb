#ifndef VESK_BENCH_BENCHSUPPORT_H
#define VESK_BENCH_BENCHSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesktest {
class ChildProcess;
}

namespace veskbench {

/// The port in a hub's "... listening on 127.0.0.1:PORT" line; 0 when it
/// gives none within 10 s.
int listening_port(vesktest::ChildProcess& hub);

/// CPU time the process has used so far, user and system, in nanoseconds;
/// -1 when it cannot be read. Scheduler statistics give nanoseconds where
/// the kernel keeps them; otherwise clock ticks, which are too coarse for
/// an idle process over a few seconds.
int64_t cpu_ns(pid_t pid);

/// CPU time of the whole process, every thread of it (live or ended),
/// user and system, in nanoseconds at clock-tick resolution; -1 when it
/// cannot be read.
int64_t process_cpu_ns(pid_t pid);

/// Peak resident set (VmHWM) of the process in kilobytes; -1 when unknown.
int64_t peak_rss_kb(pid_t pid);

/// Resident set (VmRSS) of the process now, in kilobytes; -1 when unknown.
int64_t rss_kb(pid_t pid);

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

/// `n` data bytes of a fixed pattern, not all alike, so a shifted byte shows.
std::vector<uint8_t> data_of(size_t n);

/// One measurement: a warm-up, then `seconds` of counting, with the CPU
/// time of the process under test (and of an optional extra counter, such
/// as control transfers) taken at both ends of the counted span.
class Meter {
 public:
  Meter(pid_t pid, double seconds, double warmup = 0.3, std::function<long long()> extra = {});

  /// Takes the count of what has moved so far; false once time is up.
  bool tick(long long count);

  /// False when the measurement never got past its warm-up or moved nothing.
  bool ok() const { return ok_; }
  double per_second() const { return per_second_; }
  double cpu_us_each() const { return cpu_us_each_; }
  double cpu_percent() const { return cpu_percent_; }
  double extra_each() const { return extra_each_; }

 private:
  using Clock = std::chrono::steady_clock;
  pid_t pid_;
  double seconds_, warmup_;
  std::function<long long()> extra_;
  Clock::time_point start_, t0_;
  bool warm_ = false, ok_ = false;
  long long n0_ = 0, extra0_ = 0;
  int64_t cpu0_ = 0;
  double per_second_ = 0, cpu_us_each_ = 0, cpu_percent_ = 0, extra_each_ = 0;
};

/// Counts the frame messages of one size in the byte stream a hub takes
/// in on a connection.
class HubCounter {
 public:
  explicit HubCounter(int fd) : fd_(fd) {}
  /// Reads what is there; false when the connection is gone.
  bool read(size_t size, long long* right, long long* wrong);

 private:
  int fd_;
  std::vector<uint8_t> in_;
};

/// Keeps a hub's connection to the program under test fed with copies of
/// one block of messages, as fast as the socket takes them.
class HubFeeder {
 public:
  HubFeeder(int fd, std::vector<uint8_t> block) : fd_(fd), block_(std::move(block)) {}
  /// One non-blocking send of what is queued, topped up first.
  void pump();

 private:
  int fd_;
  std::vector<uint8_t> block_, out_;
  size_t pos_ = 0;
};

}  // namespace veskbench

#endif
