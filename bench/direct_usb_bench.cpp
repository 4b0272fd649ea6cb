// Speed and CPU cost of the real veskclient over the direct USB link,
// through a simulated TI-84 Plus played below the real libusb 0.1 and a hub
// played on 127.0.0.1. A program run by hand, not a test:
//
//   direct_usb_bench [seconds per measurement, default 3]
//
// Every USB request of the bridge crosses a socket into this process
// (umockdev), so rates are the simulation's, not a cable's; what the
// figures show is the link's own pacing (one frame a pass, the 500 ms read
// that paces an idle loop) and what the bridge costs while it waits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "process.h"
#include "scripted_hub.h"
#include "ti84.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vesktest::Bytes;

const std::array<uint8_t, 5> kCalc = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const std::array<uint8_t, 5> kPeer = {0x01, 0x02, 0x03, 0x04, 0x05};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Bytes data_of(size_t n, uint32_t tag) {
  Bytes d = veskbench::data_of(n);
  for (size_t i = 0; i < 4 && i < n; ++i) d[i] = static_cast<uint8_t>(tag >> (8 * i));
  return d;
}

/// One run: the testbed with its calculator, the hub, the bridge.
struct Session {
  vesksim::UsbTestbed testbed;
  vesksim::Ti84Calculator calc{&testbed};
  vesktest::ScriptedHub hub;
  std::unique_ptr<veskbench::QuietProcess> bridge;

  /// Starts the bridge, with the calculator plugged in when `plugged`.
  bool start(bool plugged) {
    std::string err;
    if (!testbed.ok() || (plugged && !calc.plug(&err))) {
      fprintf(stderr, "direct_usb_bench: %s%s\n", testbed.error().c_str(), err.c_str());
      return false;
    }
    bridge = std::make_unique<veskbench::QuietProcess>(
        vesktest::command_for(VESKCLIENT_PATH, {"-d", "direct", "-n", "bench", "-l", "me", "-s",
                                                "127.0.0.1", "-p", hub.port_string()}),
        testbed.child_env(), true);
    return bridge->pid() > 0;
  }

  bool joined() {
    const Bytes join = vesktest::join_message("bench", "me");
    if (!hub.accept(10000) || hub.read(join.size(), 10000) != join) {
      fprintf(stderr, "direct_usb_bench: the bridge did not join\n");
      return false;
    }
    return true;
  }

  bool open() { return start(true) && joined(); }
};

struct Rate {
  double per_second = 0;
  double cpu_percent = 0;
  int host_drops = 0;
  bool ok = false;
};

Rate rate_of(const veskbench::Meter& meter) {
  Rate r;
  r.per_second = meter.per_second();
  r.cpu_percent = meter.cpu_percent();
  r.ok = meter.ok();
  return r;
}

/// Frames from the calculator, as fast as the bridge takes them.
Rate upstream(size_t data_bytes, double seconds) {
  Session s;
  if (!s.open()) return {};
  const Bytes frame = vesksim::calc_frame(kPeer, kCalc, data_of(data_bytes, 0));
  const size_t message = data_bytes + 18;
  long long frames = 0, wrong = 0;
  veskbench::Meter meter(s.bridge->pid(), seconds, 0.5);
  while (meter.tick(frames)) {
    while (s.calc.unread() < 64) s.calc.send(frame);
    Bytes m = s.hub.read_message(2000);
    if (m.empty()) break;
    if (m[2] == 'c') continue;
    (m.size() == message ? frames : wrong)++;
  }
  Rate r = rate_of(meter);
  r.host_drops = s.calc.device().host_drops();
  r.ok = r.ok && !wrong && s.bridge->running();
  return r;
}

/// Frame messages from the hub, as fast as the bridge takes them.
Rate downstream(size_t data_bytes, double seconds) {
  Session s;
  if (!s.open()) return {};
  const Bytes one =
      vesktest::frame_message('f', Bytes(kCalc.begin(), kCalc.end()),
                              Bytes(kPeer.begin(), kPeer.end()), data_of(data_bytes, 0));
  Bytes block;
  for (int i = 0; i < 50; ++i) block.insert(block.end(), one.begin(), one.end());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    try {
      while (!stop) s.hub.send(block);
    } catch (...) {
    }
  });
  long long delivered = 0, wrong = 0;
  veskbench::Meter meter(s.bridge->pid(), seconds, 0.5);
  while (meter.tick(delivered)) {
    Bytes t;
    if (!s.calc.receive(&t, 2000)) break;
    (t.size() == data_bytes + 12 ? delivered : wrong)++;
  }
  Rate r = rate_of(meter);
  r.ok = r.ok && !wrong && s.bridge->running();
  stop = true;
  s.bridge.reset();  // ends the sender's blocked send
  sender.join();
  return r;
}

struct Latency {
  double median_ms = -1, p95_ms = -1, max_ms = -1;
};

Latency summarise(std::vector<double> ms) {
  Latency l;
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.median_ms = ms[ms.size() / 2];
  l.p95_ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  l.max_ms = ms.back();
  return l;
}

/// One frame at a time from the calculator, at moments spread over the
/// bridge's read cycle, timed until the hub has the message.
Latency up_latency(int samples) {
  Session s;
  if (!s.open()) return {};
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(37 + (i * 71) % 500));
    const Clock::time_point t = Clock::now();
    s.calc.send(vesksim::calc_frame(kPeer, kCalc, data_of(16, static_cast<uint32_t>(i))));
    Bytes m;
    do m = s.hub.read_message(5000);
    while (!m.empty() && m[2] == 'c');
    if (m.empty()) return {};
    ms.push_back(seconds_since(t) * 1000);
  }
  return summarise(ms);
}

/// One message at a time from the hub, timed until the calculator has it.
Latency down_latency(int samples) {
  Session s;
  if (!s.open()) return {};
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(37 + (i * 71) % 500));
    const Clock::time_point t = Clock::now();
    s.hub.send(vesktest::frame_message('f', Bytes(kCalc.begin(), kCalc.end()),
                                       Bytes(kPeer.begin(), kPeer.end()),
                                       data_of(16, static_cast<uint32_t>(i))));
    Bytes got;
    if (!s.calc.receive(&got, 5000)) return {};
    ms.push_back(seconds_since(t) * 1000);
  }
  return summarise(ms);
}

/// The bridge's share of a core over `seconds`, from `settle` on.
double cpu_share(const veskbench::QuietProcess& b, double seconds) {
  const double cpu0 = b.cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (!b.running()) return -1;
  return 100 * (b.cpu_seconds() - cpu0) / seconds_since(t0);
}

double idle_connected(double seconds) {
  Session s;
  if (!s.open()) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return cpu_share(*s.bridge, seconds);
}

/// No calculator at start-up: the bridge looks for one before it joins.
double waiting_at_startup(double seconds) {
  Session s;
  if (!s.start(false)) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return cpu_share(*s.bridge, seconds);
}

/// The calculator pulled while the bridge runs: it looks for it again
/// while it keeps taking in the hub's messages.
double waiting_after_loss(double seconds) {
  Session s;
  if (!s.open()) return -1;
  s.calc.unplug();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return cpu_share(*s.bridge, seconds);
}

void print_rate(const char* what, size_t data_bytes, const Rate& r, const char* unit) {
  std::string label = std::string(what) + ", " + std::to_string(data_bytes) + " data bytes";
  if (!r.ok) {
    printf("%-48s FAILED\n", label.c_str());
    return;
  }
  printf("%-48s %8.0f %s/s  %5.1f %% CPU", label.c_str(), r.per_second, unit, r.cpu_percent);
  if (r.host_drops) printf("  (%d reads dropped by libusb, offered again)", r.host_drops);
  printf("\n");
}

void print_latency(const char* what, const Latency& l) {
  if (l.median_ms < 0)
    printf("%-48s FAILED\n", what);
  else
    printf("%-48s median %6.1f ms  p95 %6.1f ms  max %6.1f ms\n", what, l.median_ms, l.p95_ms,
           l.max_ms);
}

bool print_cpu(const char* what, double percent, double goal) {
  if (percent < 0) {
    printf("%-48s FAILED\n", what);
    return false;
  }
  printf("%-48s %8.3f %% of a core%s\n", what, percent,
         goal > 0 && percent >= goal ? "  ABOVE THE GOAL" : "");
  return goal <= 0 || percent < goal;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (seconds <= 0 || seconds > 60) {
    fprintf(stderr, "usage: direct_usb_bench [seconds per measurement, 0-60]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("veskclient over the direct USB link, simulated TI-84 Plus (%s build), %.1f s each\n",
         VESK_BUILD_TYPE, seconds);
  bool ok = true;
  for (size_t n : {16, 256}) {
    Rate r = upstream(n, seconds);
    print_rate("frames up, calculator to hub", n, r, "frames");
    ok &= r.ok;
  }
  for (size_t n : {16, 256}) {
    Rate r = downstream(n, seconds);
    print_rate("messages down, hub to calculator", n, r, "msgs");
    ok &= r.ok;
  }
  const int samples = std::max(10, static_cast<int>(seconds * 6));
  Latency up = up_latency(samples);
  print_latency("latency, calculator to hub", up);
  Latency down = down_latency(samples);
  print_latency("latency, hub to calculator", down);
  ok &= up.median_ms >= 0 && down.median_ms >= 0;
  ok &= print_cpu("connected, idle", idle_connected(seconds), 0);
  ok &= print_cpu("waiting for a calculator at start-up", waiting_at_startup(seconds), 2.0);
  ok &= print_cpu("waiting for a calculator after a loss", waiting_after_loss(seconds), 2.0);
  return ok ? 0 : 1;
}
