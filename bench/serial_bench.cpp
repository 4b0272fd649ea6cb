// Throughput, CPU cost and memory of the real veskclient over the serial
// link, between a modelled Arduino on a pseudo-terminal and a hub played on
// 127.0.0.1. A program run by hand, not a test:
//
//   serial_bench [seconds per measurement, default 3]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "process.h"
#include "pty_arduino.h"
#include "scripted_hub.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vesktest::Bytes;

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kR = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

/// One bridge run: the model, the hub, the joined bridge.
struct Session {
  // Members are destroyed in reverse order, so the bridge goes first, while its serial port and
  // its hub still exist.
  vesksim::PtyArduino arduino;
  vesktest::ScriptedHub hub;
  std::unique_ptr<veskbench::QuietProcess> bridge;

  // The model opens first because its port name goes on the bridge's command line. On false the
  // caller returns a default result, which counts as a failure.
  bool open() {
    std::string err;
    if (!arduino.open(&err)) {
      fprintf(stderr, "serial_bench: %s\n", err.c_str());
      return false;
    }
    bridge = std::make_unique<veskbench::QuietProcess>(
        vesktest::command_for(VESKCLIENT_PATH, {"-n", "bench", "-l", "me", "-c", arduino.port(),
                                                "-s", "127.0.0.1", "-p", hub.port_string()}));
    const Bytes join = vesktest::join_message("bench", "me");
    // The pid is tested first, so a failed start does not wait for a connection. Reading exactly
    // the join message also takes it off the socket, so that only later traffic is left to count.
    if (bridge->pid() <= 0 || !hub.accept(10000) || hub.read(join.size(), 10000) != join) {
      fprintf(stderr, "serial_bench: the bridge did not join\n");
      return false;
    }
    return true;
  }

  // Needs the process from open(), and has to be read before the session ends.
  int64_t peak_kb() const { return veskbench::peak_rss_kb(bridge->pid()); }
};

// The defaults stand for a failed run: ok is false, and a peak of -1 loses to a real one in main's
// maximum.
struct Rate {
  double per_second = 0;
  double cpu_us_each = 0;
  int64_t peak_kb = -1;
  bool ok = false;
};

/// What a measurement found, with the peak memory of the bridge.
Rate rate_of(const veskbench::Meter& meter, int64_t peak_kb) {
  Rate r;
  r.per_second = meter.per_second();
  r.cpu_us_each = meter.cpu_us_each();
  r.peak_kb = peak_kb;
  r.ok = meter.ok();
  return r;
}

/// Frame text up the line, as fast as the bridge takes it; frames counted
/// as they reach the hub.
Rate upstream(size_t data_bytes, double seconds) {
  Session s;
  if (!s.open()) return {};
  std::string block;
  const vesksim::Frame frame = {kA, kR, veskbench::data_of(data_bytes)};
  for (int i = 0; i < 200; ++i) block += vesksim::frame_text(frame);
  const int hubfd = s.hub.client_fd();
  veskbench::HubCounter counter(hubfd);
  long long frames = 0, wrong = 0;
  veskbench::Meter meter(s.bridge->pid(), seconds);
  while (meter.tick(frames)) {
    // Tops up only below 262144 unwritten bytes, which keeps the line supplied without letting the
    // backlog grow for the whole run.
    if (s.arduino.unwritten() < 256 * 1024) s.arduino.write_text(block);
    pollfd fds[2] = {{s.arduino.fd(), s.arduino.events(), 0}, {hubfd, POLLIN, 0}};
    // The timeout of 100 ms brings the loop back to tick() even when neither side moves.
    poll(fds, 2, 100);
    s.arduino.step();
    // A frame message is its data plus 18 bytes: 2 length, 1 type, 2 marker, 10 addresses, 2 data
    // length and 1 trailer. 16 data bytes make 34.
    if (!counter.read(data_bytes + 18, &frames, &wrong)) break;
  }
  Rate r = rate_of(meter, s.peak_kb());
  // One wrong message or a bridge that has exited voids the whole rate.
  if (wrong || !s.bridge->running()) r.ok = false;
  return r;
}

/// Frame messages from the hub, as fast as the bridge takes them, to an
/// Arduino that acknowledges each chunk at once; counted as delivered.
Rate downstream(size_t data_bytes, double seconds) {
  Session s;
  if (!s.open()) return {};
  Bytes block;
  const Bytes one = vesktest::frame_message('f', kR, kA, veskbench::data_of(data_bytes));
  for (int i = 0; i < 200; ++i) block.insert(block.end(), one.begin(), one.end());
  long long delivered = 0, wrong = 0;
  // The length field does not count itself or the type, 3 bytes in all, so 16 data bytes give 34 -
  // 3 = 31.
  const size_t body = one.size() - 3;
  // The callback holds references to both counters, so they must stay in scope for as long as the
  // model is stepped.
  s.arduino.on_delivery(
      [&](const vesksim::Delivery& d) { (d.body.size() == body ? delivered : wrong)++; });
  const int hubfd = s.hub.client_fd();
  veskbench::HubFeeder feeder(hubfd, block);
  veskbench::Meter meter(s.bridge->pid(), seconds);
  while (meter.tick(delivered)) {
    // POLLOUT wakes the loop when the socket has room again, so a full socket does not make it
    // spin.
    pollfd fds[2] = {{s.arduino.fd(), s.arduino.events(), 0}, {hubfd, POLLOUT, 0}};
    poll(fds, 2, 100);
    s.arduino.step();
    feeder.pump();
  }
  Rate r = rate_of(meter, s.peak_kb());
  if (wrong || !s.arduino.protocol_errors().empty() || !s.bridge->running()) r.ok = false;
  return r;
}

// A negative percent marks a failed run; main tests for it.
struct Idle {
  double percent = -1;
  double cpu_ms = 0;
  int64_t peak_kb = -1;
};

/// A joined bridge with nothing to do, watched for `seconds`.
Idle idle(double seconds) {
  Session s;
  if (!s.open()) return {};
  // Lets the work of starting and joining settle, so that it is not charged to the idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t cpu0 = veskbench::cpu_ns(s.bridge->pid());
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t cpu1 = veskbench::cpu_ns(s.bridge->pid());
  // The measured time is the divisor, since a sleep may last longer than asked.
  const double wall = seconds_between(t0, Clock::now());
  Idle r;
  if (!s.bridge->running()) return r;
  r.cpu_ms = (cpu1 - cpu0) / 1e6;
  // Nanoseconds of CPU to seconds, then a share of the wall time: 5 ms over 5 s is 0.1 %.
  r.percent = 100.0 * (cpu1 - cpu0) / 1e9 / wall;
  r.peak_kb = s.peak_kb();
  return r;
}

void print_rate(const char* what, size_t data_bytes, const Rate& r, const char* unit) {
  if (!r.ok) {
    printf("%-46s FAILED\n",
           (std::string(what) + ", " + std::to_string(data_bytes) + " data bytes").c_str());
    return;
  }
  printf("%-46s %8.0f %s/s  %7.2f us CPU each  (VmHWM %lld kB)\n",
         (std::string(what) + ", " + std::to_string(data_bytes) + " data bytes").c_str(),
         r.per_second, unit, r.cpu_us_each, static_cast<long long>(r.peak_kb));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  // atof gives 0 for text such as "abc", so that ends here too.
  if (seconds <= 0 || seconds > 60) {
    fprintf(stderr, "usage: serial_bench [seconds per measurement, 0-60]\n");
    return 2;
  }
  // Writing to a bridge that has gone then returns an error instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  printf("veskclient over the serial link (%s build), %.1f s per measurement\n", VESK_BUILD_TYPE,
         seconds);
  int64_t peak = -1;
  bool ok = true;
  for (size_t n : {16, 256}) {
    Rate r = upstream(n, seconds);
    print_rate("frames up, Arduino to hub", n, r, "frames");
    peak = std::max(peak, r.peak_kb);
    ok &= r.ok;
  }
  for (size_t n : {16, 256}) {
    Rate r = downstream(n, seconds);
    print_rate("messages down, hub to Arduino", n, r, "msgs");
    peak = std::max(peak, r.peak_kb);
    ok &= r.ok;
  }
  // Always 5 s, whatever the argument says.
  Idle i = idle(5.0);
  if (i.percent < 0) {
    printf("%-46s FAILED\n", "idle bridge on a pty, 5 s");
    ok = false;
  } else {
    // Missing the goal only adds a note; the exit status stays as it was.
    printf("%-46s %8.4f %% of a core (%.2f ms CPU)%s\n", "idle bridge on a pty, 5 s", i.percent,
           i.cpu_ms, i.percent < 0.1 ? "" : "  ABOVE THE 0.1 % GOAL");
    peak = std::max(peak, i.peak_kb);
  }
  printf("%-46s %8lld kB\n", "peak resident memory (VmHWM)", static_cast<long long>(peak));
  return ok ? 0 : 1;
}
