// The bridge against socat on the same stream, in one run: CPU time per
// frame relayed between a pseudo-terminal and a hub on 127.0.0.1, for the
// bridge and for socat relaying the same bytes, and their ratio. socat
// only copies bytes; the bridge parses frame text, builds hub messages and
// logs its designed lines, so the ratio is what that work costs on top of
// a plain relay. A program run by hand, not a test:
//
//   relay_bench [seconds per measurement, default 3]
//
// Cases, each the same stream for both relays: frame text up in bulk (a
// burst of 100 frames every 5 ms, about 1 MB/s, which either relay keeps
// up with: a relay left to run flat out would be compared at the rate at
// which it happens to wake), frame text up at the wire's pace (115200 baud,
// one frame a write), and hub messages down at the wire's pace (the
// Arduino acknowledges each chunk the bridge writes with an 's', and each
// message that socat writes with an 's' that socat carries back to the
// hub: either relay then waits for and takes one acknowledgement a
// message, as the bridge must, rather than socat only copying one way).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "hexdigits.h"
#include "process.h"
#include "scripted_hub.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesktest::Bytes;

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kR = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr size_t kDataBytes = 10;
/// Characters a second on a 115200 baud line (8N1).
constexpr double kWireBytesPerSecond = 11520;

std::string hexof(const Bytes& b) {
  std::string s;
  append_hex(&s, b.data(), b.size());
  return s;
}

/// One frame's text as the Arduino writes it.
std::string frame_text() {
  Bytes len = {static_cast<uint8_t>(kDataBytes), 0};
  return "|" + hexof(kA) + "." + hexof(kR) + "," + hexof(len) + ":" +
         hexof(veskbench::data_of(kDataBytes)) + ">\n";
}

enum class Who { socat, bridge };
enum class Way { up, down };

/// A relay under measurement: a pseudo-terminal, a hub, and the relay
/// between them.
struct Session {
  UniqueFd master;
  std::string slave;
  vesktest::ScriptedHub hub;
  std::unique_ptr<veskbench::QuietProcess> relay;

  bool open(Who who, Way way) {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return false;
    slave = ptsname(master.get());
    termios t;
    tcgetattr(master.get(), &t);
    cfmakeraw(&t);
    tcsetattr(master.get(), TCSANOW, &t);
    const std::string tcp = "TCP:127.0.0.1:" + hub.port_string();
    const std::string pty = "OPEN:" + slave + ",rawer";
    std::vector<std::string> argv;
    if (who == Who::socat)
      argv = way == Way::up ? std::vector<std::string>{"socat", "-u", pty, tcp}
                            : std::vector<std::string>{"socat", tcp, pty};
    else
      argv = vesktest::command_for(VESKCLIENT_PATH, {"-n", "bench", "-l", "me", "-c", slave, "-s",
                                                     "127.0.0.1", "-p", hub.port_string()});
    relay = std::make_unique<veskbench::QuietProcess>(argv);
    if (relay->pid() <= 0 || !hub.accept(10000)) return false;
    if (who == Who::bridge) {
      const Bytes join = vesktest::join_message("bench", "me");
      if (hub.read(join.size(), 10000) != join) return false;
    }
    fcntl(hub.client_fd(), F_SETFL, fcntl(hub.client_fd(), F_GETFL) | O_NONBLOCK);
    return true;
  }
};

/// Counts whole units in a byte stream: frames of frame text (socat up),
/// hub frame messages (the bridge up), raw messages (socat down), or
/// acknowledged chunks (the bridge down).
struct Counter {
  size_t unit;
  size_t pending = 0;
  long long n = 0;
  void add(size_t bytes) {
    pending += bytes;
    n += static_cast<long long>(pending / unit);
    pending %= unit;
  }
};

struct Result {
  double cpu_us_each = 0;
  double per_second = 0;
  bool ok = false;
};

/// One measurement: `burst` units written together, a burst every
/// `interval_s` seconds.
Result measure(Who who, Way way, int burst, double interval_s, double seconds) {
  Session s;
  if (!s.open(who, way)) {
    fprintf(stderr, "relay_bench: %s did not start\n", who == Who::socat ? "socat" : "veskclient");
    return {};
  }
  const std::string text = frame_text();
  const Bytes message = vesktest::frame_message('f', kR, kA, veskbench::data_of(kDataBytes));
  // What reaches the far side for one frame or message.
  const size_t chunk = 2 * (message.size() - 3) + 1;  // hex digits and 's'
  Counter counter{way == Way::up ? (who == Who::socat ? text.size() : kDataBytes + 18)
                                 : (who == Who::socat ? message.size() : chunk)};
  // The bridge announces the sender first: 13 bytes that are no frame.
  size_t skip = way == Way::up && who == Who::bridge ? 13 : 0;

  std::string out;
  const std::string unit = way == Way::up ? text : std::string(message.begin(), message.end());
  const int to = way == Way::up ? s.master.get() : s.hub.client_fd();
  const int from = way == Way::up ? s.hub.client_fd() : s.master.get();
  Clock::time_point next = Clock::now();
  veskbench::Meter meter(s.relay->pid(), seconds);
  while (meter.tick(counter.n)) {
    if (Clock::now() >= next) {
      for (int i = 0; i < burst; ++i) out += unit;
      next +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_s));
    }
    if (!out.empty()) {
      ssize_t n = write(to, out.data(), out.size());
      if (n > 0) out.erase(0, static_cast<size_t>(n));
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) {
      size_t got = static_cast<size_t>(n);
      if (way == Way::down && who == Who::bridge) {
        // The Arduino's side: every chunk acknowledged at once.
        for (size_t i = 0; i < got; ++i)
          if (buf[i] == 's' && write(s.master.get(), "s", 1) != 1) return {};
      }
      size_t dropped = skip < got ? skip : got;
      skip -= dropped;
      const long long before = counter.n;
      counter.add(got - dropped);
      if (way == Way::down && who == Who::socat) {
        // The Arduino's side: every message acknowledged at once.
        for (long long i = before; i < counter.n; ++i)
          if (write(s.master.get(), "s", 1) != 1) return {};
      }
    }
    // The acknowledgements that socat carries back to the hub.
    if (way == Way::down && who == Who::socat)
      while (read(to, buf, sizeof buf) > 0) {
      }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    pollfd fds[2] = {{from, POLLIN, 0}, {to, static_cast<short>(out.empty() ? 0 : POLLOUT), 0}};
    poll(fds, 2, out.empty() ? static_cast<int>(wait.count() > 0 ? wait.count() : 0) : 100);
  }
  Result r;
  r.cpu_us_each = meter.cpu_us_each();
  r.per_second = meter.per_second();
  r.ok = meter.ok() && s.relay->running();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: relay_bench [seconds]\n");
    return 2;
  }
  printf("veskclient (%s build) against socat, CPU per frame of %zu data bytes, %.1f s each\n",
         VESK_BUILD_TYPE, kDataBytes, seconds);
  printf("%-22s %14s %14s %14s %14s %8s\n", "case", "socat us", "socat /s", "bridge us",
         "bridge /s", "ratio");
  const std::string text = frame_text();
  const size_t message = kDataBytes + 18;
  struct Case {
    const char* name;
    Way way;
    int burst;
    double interval_s;
    double goal;
  } cases[] = {{"upstream, bulk", Way::up, 100, 0.005, 1.5},
               {"upstream, wire pace", Way::up, 1, text.size() / kWireBytesPerSecond, 1.0},
               {"downstream, wire pace", Way::down, 1, message / kWireBytesPerSecond, 1.0}};
  bool all_ok = true;
  for (const Case& c : cases) {
    Result socat = measure(Who::socat, c.way, c.burst, c.interval_s, seconds);
    Result bridge = measure(Who::bridge, c.way, c.burst, c.interval_s, seconds);
    const bool ok = socat.ok && bridge.ok && socat.cpu_us_each > 0;
    all_ok &= ok;
    printf("%-22s %14.2f %14.0f %14.2f %14.0f %8s", c.name, socat.cpu_us_each, socat.per_second,
           bridge.cpu_us_each, bridge.per_second,
           ok ? std::to_string(bridge.cpu_us_each / socat.cpu_us_each).substr(0, 4).c_str() : "-");
    printf("  (goal <= %.1f)\n", c.goal);
  }
  return all_ok ? 0 : 1;
}
