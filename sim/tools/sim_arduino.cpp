// vesk-sim-arduino: an Arduino bridge with simulated calculators behind it,
// on a pseudo-terminal, for trying a hub without hardware. Point veskclient's
// -c at the port it prints. Each calculator says hello, then now and then
// sends a broadcast or a frame to a calculator it has heard from, and
// checks every frame that comes down.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "open_watch.h"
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
          "Usage: vesk-sim-arduino [-n CALCULATORS] [-i MILLISECONDS] [-s SEED] [-p PREFIX]\n"
          "  -n  calculators behind the bridge (1 to 16, default 2)\n"
          "  -i  pause between frames the calculators send (default 2000; 0: send nothing)\n"
          "  -s  seed for the calculators' IDs and choices\n"
          "  -p  the calculators' names are PREFIX1, PREFIX2, ... (default from the port:\n"
          "      pts7-CALC1, pts7-CALC2, ... on /dev/pts/7)\n"
          "The calculators speak once a bridge has opened the port, and say hello\n"
          "again whenever a bridge opens it anew. The port is given to group dialout\n"
          "(mode 0660) when the simulator may do so, so that the veskclient@ service's\n"
          "user can open it.\n");
}

/// Group dialout may read and write the port, as with a real serial
/// adapter; the owner stays. Only root or a member of dialout may do so.
void share_with_dialout(const std::string& port) {
  const group* g = getgrnam("dialout");
  if (!g || chown(port.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 ||
      chmod(port.c_str(), 0660) != 0) {
    printf(
        "Note: %s stays group tty, mode 0620: only you can open it, not the veskclient@\n"
        "service (user vesk). Run the simulator as root or as a member of dialout for that.\n",
        port.c_str());
  }
}

/// "pts7-CALC" for /dev/pts/7: two simulators never name their calculators
/// alike.
std::string default_prefix(const std::string& port) {
  size_t slash = port.rfind('/');
  std::string number = port.substr(slash + 1);
  return "pts" + number + "-CALC";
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
  std::string prefix;
  int opt;
  while ((opt = getopt(argc, argv, "n:i:s:p:h")) != -1) {
    switch (opt) {
      case 'n': count = atoi(optarg); break;
      case 'p': prefix = optarg; break;
      case 'i': interval = atoi(optarg); break;
      case 's': seed = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  // The names go into the calculators' frames, which are short.
  if (count < 1 || count > 16 || interval < 0 || prefix.size() > 32) {
    usage(stderr);
    return 2;
  }

  ArduinoThread arduino;
  std::string err;
  if (!arduino.start(&err)) {
    fprintf(stderr, "vesk-sim-arduino: %s\n", err.c_str());
    return 1;
  }
  OpenWatch bridge_opens;
  if (!bridge_opens.start(arduino.port(), &err)) {
    fprintf(stderr, "vesk-sim-arduino: %s\n", err.c_str());
    return 1;
  }
  if (prefix.empty()) prefix = default_prefix(arduino.port());

  std::mt19937 rng(seed);
  std::vector<Calc> calcs;
  for (int i = 0; i < count; ++i) {
    Calc c;
    c.name = prefix + std::to_string(i + 1);
    for (auto& b : c.id) b = static_cast<uint8_t>(rng());
    c.id[0] |= 0x01;  // never the all-zero broadcast ID
    calcs.push_back(c);
  }
  signal(SIGINT, onsignal);
  signal(SIGTERM, onsignal);

  printf("Simulated Arduino bridge on %s\n", arduino.port().c_str());
  for (auto& c : calcs) printf("  %s  %s\n", c.name.c_str(), idtext(c.id).c_str());
  printf(
      "Run a bridge on it:  veskclient -n HUB -l NAME -c %s -s HOST\n"
      "Ctrl-C ends the simulation.\n",
      arduino.port().c_str());
  share_with_dialout(arduino.port());
  printf("Waiting for a bridge to open %s ...\n\n", arduino.port().c_str());

  std::set<CalcId> heard;  // calculators elsewhere, learnt from their frames
  size_t taken = 0;
  int serial = 0, wrong = 0;
  auto next = std::chrono::steady_clock::now();
  size_t hellos = 0;
  // A bridge flushes the port just after it opens it: the calculators wait
  // a moment after each open before they speak.
  const auto settle = std::chrono::milliseconds(200);
  bool bridge_there = false;
  std::chrono::steady_clock::time_point opened{};
  bool just_opened = false;

  while (!stop) {
    if (bridge_opens.opens() > 0) {
      opened = std::chrono::steady_clock::now();
      just_opened = true;
    }
    if (just_opened && std::chrono::steady_clock::now() >= opened + settle) {
      just_opened = false;
      printf("  a bridge opened the port; the calculators say hello\n");
      bridge_there = true;
      hellos = 0;
      next = std::chrono::steady_clock::now();
    }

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

    if (bridge_there && interval > 0 && std::chrono::steady_clock::now() >= next) {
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
