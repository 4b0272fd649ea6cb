// A simulated TI-84 Plus on a USB testbed, for trying veskclient by hand and
// for the demo. It prints the environment a program needs to see the
// calculator, then takes commands on standard input, one a line:
//
//   frame RECIPIENT SENDER [DATA]  the calculator sends a frame (IDs as ten
//                                  hex digits, data as hex digit pairs)
//   send HEX                       it sends these raw bytes as one transfer
//   unplug | plug                  pull the cable, plug it back in
//   status-fail ERRNO | status-ok  GET_STATUS fails from now on, or not
//   sleep MS                       wait before the next command
//   quit                           end (so do SIGINT and SIGTERM)
//
// and logs on standard output what the calculator receives ("received
// RRRRRRRRRR SSSSSSSSSS LLLL DATA", or "received-raw HEX" for a transfer
// too short for a frame). At the end of input it keeps running until a
// signal, unless --exit-at-eof is given.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "ti84.h"

namespace {

std::atomic<bool> stop{false};

void on_signal(int) { stop = true; }

bool parse_hex(const std::string& text, vesksim::Bytes* out) {
  out->clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end;
    long v = strtol(pair, &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool parse_id(const std::string& text, std::array<uint8_t, 5>* id) {
  vesksim::Bytes b;
  if (text.size() != 10 || !parse_hex(text, &b)) return false;
  std::copy(b.begin(), b.end(), id->begin());
  return true;
}

void log_received(const vesksim::Bytes& t) {
  using vesksim::hexstring;
  if (t.size() < 12) {
    printf("received-raw %s\n", hexstring(t).c_str());
    return;
  }
  printf("received %s %s %s %s\n", hexstring({t.begin(), t.begin() + 5}).c_str(),
         hexstring({t.begin() + 5, t.begin() + 10}).c_str(),
         hexstring({t.begin() + 10, t.begin() + 12}).c_str(),
         hexstring({t.begin() + 12, t.end()}).c_str());
}

/// One command line; false for quit.
bool run_command(const std::string& line, vesksim::Ti84Calculator* calc) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd) || cmd[0] == '#') return true;
  if (cmd == "quit") return false;
  if (cmd == "frame") {
    std::string r, s, d;
    std::array<uint8_t, 5> recipient, sender;
    vesksim::Bytes data;
    in >> r >> s >> d;
    if (!parse_id(r, &recipient) || !parse_id(s, &sender) || !parse_hex(d, &data)) {
      printf("error: frame RECIPIENT SENDER [DATA]\n");
      return true;
    }
    calc->send(vesksim::calc_frame(recipient, sender, data));
  } else if (cmd == "send") {
    std::string h;
    vesksim::Bytes raw;
    in >> h;
    if (!parse_hex(h, &raw)) {
      printf("error: send HEX\n");
      return true;
    }
    calc->send(raw);
  } else if (cmd == "unplug") {
    calc->unplug();
    printf("unplugged\n");
  } else if (cmd == "plug") {
    std::string err;
    if (calc->plug(&err))
      printf("plugged %s\n", calc->device().node().c_str());
    else
      printf("error: %s\n", err.c_str());
  } else if (cmd == "status-fail") {
    int e = EPIPE;
    in >> e;
    calc->fail_status(e);
  } else if (cmd == "status-ok") {
    calc->fail_status(0);
  } else if (cmd == "sleep") {
    int ms = 0;
    in >> ms;
    for (int i = 0; i < ms / 10 && !stop; ++i) usleep(10000);
  } else {
    printf("error: unknown command %s\n", cmd.c_str());
  }
  return true;
}

void usage(FILE* to) {
  fprintf(to,
          "Usage: vesk-sim-ti84 [--se] [--unplugged] [--exit-at-eof] < commands\n"
          "  --se           a TI-84 Plus Silver Edition (0451:e008) instead of a TI-84 Plus\n"
          "  --unplugged    start with the cable pulled\n"
          "  --exit-at-eof  end at the end of the commands instead of at a signal\n"
          "Commands, one a line: frame RECIPIENT SENDER [DATA], send HEX, unplug, plug,\n"
          "status-fail ERRNO, status-ok, sleep MS, quit.\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool exit_at_eof = false;
  uint16_t product = vesksim::kTi84Plus;
  bool plugged = true;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--exit-at-eof")) {
      exit_at_eof = true;
    } else if (!strcmp(argv[i], "--se")) {
      product = vesksim::kTi84PlusSE;
    } else if (!strcmp(argv[i], "--unplugged")) {
      plugged = false;
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "vesk-sim-ti84: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);

  vesksim::UsbTestbed testbed;
  if (!testbed.ok()) {
    fprintf(stderr, "vesk-sim-ti84: %s\n", testbed.error().c_str());
    return 1;
  }
  vesksim::Ti84Calculator calc(&testbed, product);
  std::string err;
  if (plugged && !calc.plug(&err)) {
    fprintf(stderr, "vesk-sim-ti84: %s\n", err.c_str());
    return 1;
  }
  printf("# %s %s\n", calc.device().info().product_name.c_str(),
         plugged ? calc.device().node().c_str() : "(unplugged)");
  printf("# run veskclient -d direct ... with this environment:\n");
  for (const auto& e : testbed.child_env()) printf("export %s\n", e.c_str());
  printf("ready\n");

  std::thread receiver([&] {
    while (!stop) {
      vesksim::Bytes t;
      if (calc.receive(&t, 100)) log_received(t);
    }
  });

  bool eof = false;
  std::string pending;
  while (!stop) {
    if (eof) {
      if (exit_at_eof) break;
      usleep(100000);
      continue;
    }
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      if (!pending.empty() && !run_command(pending, &calc)) break;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    bool quit = false;
    while (!quit && (nl = pending.find('\n')) != std::string::npos) {
      quit = !run_command(pending.substr(0, nl), &calc);
      pending.erase(0, nl + 1);
    }
    if (quit) break;
  }
  stop = true;
  receiver.join();
  return 0;
}
