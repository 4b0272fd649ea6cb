// The real veskclient over the USB HID bridge link, with the simulated
// bridge on a USB testbed (umockdev, real libusb 0.1) and a hub played on
// 127.0.0.1: control transfers per frame, frames per second each way, and
// the CPU the bridge burns while nothing happens. A program run by hand,
// not a test:
//
//   hid_bench [seconds per measurement, default 3]
//
// Every control transfer is a round trip through umockdev's socket to the
// simulator in this process, so the rates say what the link's own loop
// costs, not what a real low-speed USB device would allow.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "process.h"
#include "scripted_hub.h"
#include "veskbridge.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vesksim::UsbOp;
using vesktest::Bytes;

const vesksim::CalcId kLocal = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const vesksim::CalcId kRemote = {0x01, 0x02, 0x03, 0x04, 0x05};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int64_t own_cpu_ns() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

/// One run: the testbed, the bridge, the hub, the joined client.
struct Session {
  vesksim::UsbTestbed testbed;
  vesksim::VeskBridge bridge{&testbed};
  vesktest::ScriptedHub hub;
  std::unique_ptr<veskbench::QuietProcess> client;  // last: ends before the bridge goes

  ~Session() {
    // umockdev complains of a device torn down under an open descriptor.
    client.reset();
    vesksim::SimUsbDevice::wait_until([&] { return bridge.device().open_handles() == 0; }, 2000);
  }

  bool open() {
    std::string err;
    if (!testbed.ok() || !bridge.plug(&err)) {
      fprintf(stderr, "hid_bench: %s%s\n", testbed.error().c_str(), err.c_str());
      return false;
    }
    client = std::make_unique<veskbench::QuietProcess>(
        vesktest::command_for(VESKCLIENT_PATH, {"-d", "usb", "-n", "bench", "-l", "me", "-s",
                                                "127.0.0.1", "-p", hub.port_string()}),
        testbed.child_env());
    const Bytes join = vesktest::join_message("bench", "me");
    if (client->pid() <= 0 || !hub.accept(10000) || hub.read(join.size(), 10000) != join) {
      fprintf(stderr, "hid_bench: the bridge did not join\n");
      return false;
    }
    return true;
  }

  int controls() const { return bridge.device().count(UsbOp::Control); }
};

struct Rate {
  double per_second = 0;
  double controls_each = 0;
  double cpu_us_each = 0;
  bool ok = false;
};

/// The meter of one measurement, counting the control transfers too.
veskbench::Meter meter_for(const Session& s, double seconds) {
  return veskbench::Meter(s.client->pid(), seconds, 0.3, [&s] { return s.controls(); });
}

Rate rate_of(const veskbench::Meter& meter) {
  Rate r;
  r.per_second = meter.per_second();
  r.controls_each = meter.extra_each();
  r.cpu_us_each = meter.cpu_us_each();
  r.ok = meter.ok();
  return r;
}

/// Frames from the calculators behind the bridge, as fast as the client
/// takes them; counted as they reach the hub.
Rate upstream(size_t data_bytes, double seconds) {
  Session s;
  if (!s.open()) return {};
  const Bytes report = vesksim::inbound_report({kLocal, kRemote, veskbench::data_of(data_bytes)});
  veskbench::HubCounter counter(s.hub.client_fd());
  long long frames = 0, wrong = 0;
  veskbench::Meter meter = meter_for(s, seconds);
  while (meter.tick(frames)) {
    while (s.bridge.unread() < 64) s.bridge.queue_report(report);
    pollfd p = {s.hub.client_fd(), POLLIN, 0};
    poll(&p, 1, 5);
    if (!counter.read(data_bytes + 18, &frames, &wrong)) break;
  }
  Rate r = rate_of(meter);
  if (wrong || !s.client->running()) r.ok = false;
  return r;
}

/// Frame messages from the hub, as fast as the client hands them down to
/// a bridge that acknowledges each at once; counted as the bridge takes
/// them.
Rate downstream(size_t data_bytes, double seconds) {
  Session s;
  if (!s.open()) return {};
  const Bytes one = vesktest::frame_message('f', Bytes(kLocal.begin(), kLocal.end()),
                                            Bytes(kRemote.begin(), kRemote.end()),
                                            veskbench::data_of(data_bytes));
  Bytes block;
  for (int i = 0; i < 200; ++i) block.insert(block.end(), one.begin(), one.end());
  const int hubfd = s.hub.client_fd();
  veskbench::HubFeeder feeder(hubfd, block);
  veskbench::Meter meter = meter_for(s, seconds);
  while (meter.tick(static_cast<long long>(s.bridge.taken_count()))) {
    pollfd p = {hubfd, POLLOUT, 0};
    poll(&p, 1, 5);
    feeder.pump();
  }
  Rate r = rate_of(meter);
  for (const auto& f : s.bridge.taken())
    if (f.data.size() != data_bytes) r.ok = false;
  if (!s.client->running()) r.ok = false;
  return r;
}

struct Idle {
  double percent = -1;
  double sim_percent = 0;
  double status_reads_per_s = 0;
};

/// A joined client with nothing to do, watched for `seconds`.
Idle idle(double seconds) {
  Session s;
  if (!s.open()) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t cpu0 = veskbench::cpu_ns(s.client->pid());
  const int64_t own0 = own_cpu_ns();
  const int reads0 = s.bridge.status_reads();
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t cpu1 = veskbench::cpu_ns(s.client->pid());
  const double wall = seconds_between(t0, Clock::now());
  Idle r;
  if (!s.client->running()) return r;
  r.percent = 100.0 * (cpu1 - cpu0) / 1e9 / wall;
  r.sim_percent = 100.0 * (own_cpu_ns() - own0) / 1e9 / wall;
  r.status_reads_per_s = (s.bridge.status_reads() - reads0) / wall;
  return r;
}

void print_rate(const char* what, size_t data_bytes, const Rate& r) {
  const std::string label = std::string(what) + ", " + std::to_string(data_bytes) + " data bytes";
  if (!r.ok) {
    printf("%-44s FAILED\n", label.c_str());
    return;
  }
  printf("%-44s %7.0f frames/s  %5.2f control transfers each  %6.1f us CPU each\n", label.c_str(),
         r.per_second, r.controls_each, r.cpu_us_each);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (seconds <= 0 || seconds > 60) {
    fprintf(stderr, "usage: hid_bench [seconds per measurement, 0-60]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The testbed's sockets must fit the 108 bytes of a socket path.
  setenv("TMPDIR", "/tmp", 1);
  printf("veskclient over the USB HID bridge link (%s build), %.1f s per measurement\n",
         VESK_BUILD_TYPE, seconds);
  bool ok = true;
  for (size_t n : {16, 256}) {
    Rate r = downstream(n, seconds);
    print_rate("frames down, hub to bridge", n, r);
    ok &= r.ok;
  }
  for (size_t n : {16, 256}) {
    Rate r = upstream(n, seconds);
    print_rate("frames up, bridge to hub", n, r);
    ok &= r.ok;
  }
  Idle i = idle(5.0);
  if (i.percent < 0) {
    printf("%-44s FAILED\n", "idle client, 5 s");
    ok = false;
  } else {
    printf("%-44s %7.1f %% of a core; %.0f status reads/s (simulator: %.1f %%)\n",
           "idle client, 5 s", i.percent, i.status_reads_per_s, i.sim_percent);
  }
  return ok ? 0 : 1;
}
