// vesk-sim-arduino: an Arduino bridge with simulated calculators behind it,
// on a pseudo-terminal, for trying a hub without hardware. Point veskclient's
// -c at the port it prints. Each calculator says hello, then now and then
// sends a broadcast or a frame to a calculator it has heard from, and
// checks every frame that comes down.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arduino_thread.h"
#include "simframe.h"

using namespace vesksim;

namespace {

std::atomic<bool> stop{false};

void onsignal(int) { stop = true; }

struct Calc {
  std::string name;
  CalcId id;
  int sent = 0, got = 0;
};

void usage(FILE* to) {
  fprintf(to,
          "Usage: vesk-sim-arduino [-n CALCULATORS] [-i MILLISECONDS] [-s SEED]\n"
          "  -n  calculators behind the bridge (1 to 16, default 2)\n"
          "  -i  pause between frames the calculators send (default 2000; 0: send nothing)\n"
          "  -s  seed for the calculators' IDs and choices\n");
}

std::string printable(const std::vector<uint8_t>& data) {
  std::string s;
  for (uint8_t b : data) s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int count = 2, interval = 2000;
  unsigned seed = std::random_device{}();
  int opt;
  while ((opt = getopt(argc, argv, "n:i:s:h")) != -1) {
    switch (opt) {
      case 'n': count = atoi(optarg); break;
      case 'i': interval = atoi(optarg); break;
      case 's': seed = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (count < 1 || count > 16 || interval < 0) {
    usage(stderr);
    return 2;
  }

  std::mt19937 rng(seed);
  std::vector<Calc> calcs;
  for (int i = 0; i < count; ++i) {
    Calc c;
    c.name = "CALC" + std::to_string(i + 1);
    for (auto& b : c.id) b = static_cast<uint8_t>(rng());
    c.id[0] |= 0x01;  // never the all-zero broadcast ID
    calcs.push_back(c);
  }

  ArduinoThread arduino;
  std::string err;
  if (!arduino.start(&err)) {
    fprintf(stderr, "vesk-sim-arduino: %s\n", err.c_str());
    return 1;
  }
  signal(SIGINT, onsignal);
  signal(SIGTERM, onsignal);

  printf("Simulated Arduino bridge on %s\n", arduino.port().c_str());
  for (auto& c : calcs) printf("  %s  %s\n", c.name.c_str(), idtext(c.id).c_str());
  printf(
      "Run a bridge on it:  veskclient -n HUB -l NAME -c %s -s HOST\n"
      "Ctrl-C ends the simulation.\n\n",
      arduino.port().c_str());

  std::set<CalcId> heard;  // calculators elsewhere, learnt from their frames
  size_t taken = 0;
  int serial = 0, wrong = 0;
  auto next = std::chrono::steady_clock::now();
  size_t hellos = 0;

  while (!stop) {
    std::vector<Delivery> all = arduino.deliveries();
    for (; taken < all.size(); ++taken) {
      const Bytes& body = all[taken].body;
      auto f = from_hub_body(body.data(), body.size());
      if (!f) {
        printf("  !! a malformed frame came down (%zu bytes)\n", body.size());
        ++wrong;
        continue;
      }
      heard.insert(f->sender);
      bool any = false;
      for (auto& c : calcs) {
        if (!f->broadcast() && f->recipient != c.id) continue;
        any = true;
        ++c.got;
        printf("  %s got %s from %s: \"%s\"\n", c.name.c_str(),
               f->broadcast() ? "a broadcast" : "a frame", idtext(f->sender).c_str(),
               printable(f->data).c_str());
      }
      if (!any) {
        ++wrong;
        printf("  !! a frame for %s, who is not here, came down from %s\n",
               idtext(f->recipient).c_str(), idtext(f->sender).c_str());
      }
    }

    if (interval > 0 && std::chrono::steady_clock::now() >= next) {
      next += std::chrono::milliseconds(interval);
      // Each calculator says hello first, so that the hub learns them all.
      Calc& from = hellos < calcs.size() ? calcs[hellos] : calcs[rng() % calcs.size()];
      SimFrame f;
      f.sender = from.id;
      std::string text;
      if (hellos < calcs.size()) {
        text = "hello from " + from.name;
        ++hellos;
      } else if (heard.empty() || rng() % 3 == 0) {
        text = "news #" + std::to_string(++serial) + " from " + from.name;
      } else {
        auto it = heard.begin();
        std::advance(it, rng() % heard.size());
        f.recipient = *it;
        text = "ping #" + std::to_string(++serial) + " from " + from.name;
      }
      f.data.assign(text.begin(), text.end());
      arduino.write_text(frame_text(f));
      ++from.sent;
      printf("  %s -> %s: \"%s\"\n", from.name.c_str(),
             f.broadcast() ? "everyone" : idtext(f.recipient).c_str(), text.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  printf("\n");
  for (auto& c : calcs) printf("  %s sent %d, got %d\n", c.name.c_str(), c.sent, c.got);
  if (wrong) printf("  %d frames came down that nobody here should have had\n", wrong);
  return wrong ? 1 : 0;
}
