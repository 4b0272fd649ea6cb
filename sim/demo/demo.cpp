// The whole system on 127.0.0.1: a veskhub, bridges joined to one virtual
// hub, each on a simulated link with simulated calculators behind it. The
// calculators greet each other, then exchange directed frames and
// broadcasts for a few seconds; every frame is checked against where it had
// to go. Exits 0 only when nothing was lost, misrouted, doubled or changed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridgeside.h"
#include "ledger.h"
#include "nats_cluster.h"
#include "process.h"
#include "scripted_hub.h"
#include "serialside.h"
#ifdef VESK_DEMO_USB
#include "directside.h"
#include "hidside.h"
#endif

using namespace vesksim;
using Clock = std::chrono::steady_clock;

namespace {

// One bridge with both its ends. Members are destroyed in reverse order, so the client process
// object goes before the simulated device it talks to.
struct Bridge {
  std::string name;
  std::unique_ptr<BridgeSide> side;
  std::vector<CalcInfo> calcs;
  std::unique_ptr<vesktest::ChildProcess> client;
};

struct Options {
  double seconds = 4;
  unsigned seed = 2026;
  std::string client = VESK_CLIENT_PATH;
  std::string hub = VESK_HUB_PATH;
  int http_port = 0;     // with --http: the status page there, until interrupted
  bool cluster = false;  // two hub nodes on three NATS servers, bridges spread
};

// The handler does nothing but set this flag, which is all a signal handler can portably do here;
// the main loop polls it between frames.
volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// Zero point of the times in the printed log, set in main() once the options are parsed.
Clock::time_point t0;

double now_s() { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Probes a loopback port by connecting and closing again at once; main() polls it to learn when a
// hub has begun to listen.
bool can_connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Gives, for example, "ALICE@desk1 (serial)".
std::string where(const CalcInfo& c) {
  return c.name + "@" + c.bridge + " (" + linkname(c.link) + ")";
}

void usage() {
  printf(
      "Usage: vesk-demo [-t SECONDS] [-s SEED] [--http PORT] [--cluster] [--client PATH]\n"
      "                 [--hub PATH]\n"
      "  --http PORT  open the hub's status page on 127.0.0.1:PORT and run until\n"
      "               interrupted (Ctrl-C)\n"
      "  --cluster    two hub nodes sharing the virtual hub over three NATS servers,\n"
      "               the bridges spread over both\n");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop doesn't read the value
    // as an option. With no argument left it ends the program with status 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "vesk-demo: %s needs a value\n", name);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "-t")
      o->seconds = atof(value("-t"));
    else if (a == "-s")
      o->seed = static_cast<unsigned>(atoi(value("-s")));
    else if (a == "--client")
      o->client = value("--client");
    else if (a == "--hub")
      o->hub = value("--hub");
    else if (a == "--cluster")
      o->cluster = true;
    else if (a == "--http") {
      o->http_port = atoi(value("--http"));
      // atoi() gives 0 for text that is no number, so this range check turns that away as well.
      if (o->http_port <= 0 || o->http_port > 65535) {
        fprintf(stderr, "vesk-demo: --http needs a port from 1 to 65535\n");
        exit(2);
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      exit(0);
    } else {
      usage();
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each line appear as it happens, even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A write to a pipe or socket whose reader has gone then fails with an error instead of ending
  // the demo.
  signal(SIGPIPE, SIG_IGN);
  Options opt;
  if (!parse(argc, argv, &opt)) return 2;
  t0 = Clock::now();

  // The network: two bridges on Arduino bridges, two calculators each, and
  // the USB links when they are built.
  std::vector<Bridge> bridges;
  auto add_bridge = [&](const std::string& name, std::unique_ptr<BridgeSide> side,
                        std::vector<std::pair<std::string, CalcId>> calcs) {
    Bridge b;
    b.name = name;
    // Read before the move below, which leaves side empty.
    LinkKind kind = side->kind();
    b.side = std::move(side);
    for (auto& [cname, id] : calcs) b.calcs.push_back(CalcInfo{id, cname, name, kind});
    bridges.push_back(std::move(b));
  };
  add_bridge("desk1", std::make_unique<SerialSide>(),
             {{"ALICE", {0xA1, 0x1C, 0xE0, 0x00, 0x01}}, {"BOB", {0xB0, 0xB0, 0x00, 0x00, 0x02}}});
  add_bridge("desk2", std::make_unique<SerialSide>(),
             {{"CAROL", {0xCA, 0x20, 0x10, 0x00, 0x03}}, {"DAVE", {0xDA, 0x7E, 0x00, 0x00, 0x04}}});
#ifdef VESK_DEMO_USB
  // One calculator straight on USB, two behind a USB HID bridge.
  add_bridge("lab1", std::make_unique<DirectSide>(), {{"ERIN", {0xE1, 0x21, 0x00, 0x00, 0x05}}});
  add_bridge(
      "lab2", std::make_unique<HidSide>(),
      {{"FRANK", {0xF1, 0xA4, 0x00, 0x00, 0x06}}, {"GRACE", {0x6A, 0xCE, 0x00, 0x00, 0x07}}});
#endif

  Ledger ledger;
  // All calculators must be known before the first send(), since the ledger works out a
  // broadcast's recipients at that moment.
  for (auto& b : bridges)
    for (auto& c : b.calcs) ledger.add_calculator(c);

  // A writable array, not a pointer to a literal: mkdtemp() replaces the X's in place, and the
  // result is printed at the end.
  char logdir[] = "/tmp/vesk-demo-XXXXXX";
  if (!mkdtemp(logdir)) {
    perror("vesk-demo: mkdtemp");
    return 1;
  }

  // The hub, or two nodes of one on a NATS cluster.
  std::unique_ptr<vesktest::NatsCluster> nats;
  if (opt.cluster) {
    nats = std::make_unique<vesktest::NatsCluster>(3);
    std::string err;
    if (!nats->start(&err)) {
      fprintf(stderr, "vesk-demo: the NATS servers did not start: %s\n", err.c_str());
      return 1;
    }
  }
  const size_t node_count = opt.cluster ? 2 : 1;
  std::vector<int> ports;
  for (size_t i = 0; i < node_count; ++i) ports.push_back(vesktest::free_tcp_port());
  printf("Vesk demo: %s, %zu bridges, %zu calculators, on 127.0.0.1\n\n",
         opt.cluster ? "two hub nodes on three NATS servers" : "a hub", bridges.size(),
         ledger.calculators().size());
  std::vector<std::unique_ptr<vesktest::ChildProcess>> hubs;
  for (size_t i = 0; i < node_count; ++i) {
    std::vector<std::string> hub_args = {"-l", "127.0.0.1", "-p", std::to_string(ports[i])};
    // Only the first node serves the status page, so two nodes don't compete for one port.
    if (opt.http_port && i == 0) {
      hub_args.push_back("--http");
      hub_args.push_back("127.0.0.1:" + std::to_string(opt.http_port));
    }
    if (nats)
      hub_args.insert(hub_args.end(), {"--nats", nats->url(static_cast<int>(i)), "--node",
                                       i == 0 ? "hub-a" : "hub-b"});
    hubs.push_back(
        std::make_unique<vesktest::ChildProcess>(vesktest::command_for(opt.hub, hub_args)));
    vesktest::ChildProcess& h = *hubs.back();
    // Up to 500 tries 10 ms apart, about 5 seconds. The check after the loop tells a hub that came
    // up from one that didn't, and in a cluster also waits for the node's directory.
    for (int t = 0; t < 500 && !can_connect(ports[i]); ++t) usleep(10000);
    if (!can_connect(ports[i]) || (nats && !h.wait_for_err("cluster: directory ready", 30000))) {
      fprintf(stderr, "vesk-demo: the hub did not start:\n%s", h.err().c_str());
      return 1;
    }
    printf("  hub       veskhub%s listening on 127.0.0.1:%d\n",
           nats ? (i == 0 ? " hub-a" : " hub-b") : "", ports[i]);
  }
  vesktest::ChildProcess& hub = *hubs.front();
  if (opt.http_port) {
    if (!hub.wait_for_err("status page on", 5000)) {
      fprintf(stderr, "vesk-demo: the hub's status page did not open:\n%s", hub.err().c_str());
      return 1;
    }
    printf("  status    http://127.0.0.1:%d/  (open it in a browser; Ctrl-C ends the demo)\n",
           opt.http_port);
    // Installed only with the status page, where the loop below watches the flag. Without it
    // Ctrl-C keeps its default action and ends the demo at once.
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
  }

  // The bridges, each on its simulated link.
  size_t bridge_index = 0;
  for (auto& b : bridges) {
    // Deals the bridges out in turn: with two nodes desk1 goes to hub-a and desk2 to hub-b, so
    // frames between them have to cross the cluster.
    const size_t node = bridge_index++ % node_count;
    vesktest::ChildProcess& its_hub = *hubs[node];
    std::string err;
    // The side has to start before the client: its arguments and environment may depend on what
    // start() creates, such as the USB testbed.
    if (!b.side->start(&err)) {
      fprintf(stderr, "vesk-demo: cannot start the %s side: %s\n", b.name.c_str(), err.c_str());
      return 1;
    }
    std::vector<std::string> args = {"-n", "demo", "-l", b.name};
    for (auto& a : b.side->client_args()) args.push_back(a);
    for (auto& a : {"-s", "127.0.0.1", "-p"}) args.push_back(a);
    args.push_back(std::to_string(ports[node]));
    b.client = std::make_unique<vesktest::ChildProcess>(vesktest::command_for(opt.client, args),
                                                        b.side->client_env());
    // Joined once the hub says so: frames sent before that pass this bridge by.
    if (!b.client->wait_for_out("(join msg)", 20000) ||
        !its_hub.wait_for_err("join \"demo\"/\"" + b.name + "\"", 20000)) {
      fprintf(stderr, "vesk-demo: bridge %s did not join:\n%s", b.name.c_str(),
              b.client->err().c_str());
      return 1;
    }
    std::string names;
    for (auto& c : b.calcs) names += (names.empty() ? "" : ", ") + c.name + " " + idtext(c.id);
    printf("  %-9s veskclient on %s%s; calculators %s\n", b.name.c_str(),
           b.side->describe().c_str(), nats ? (node == 0 ? ", hub-a" : ", hub-b") : "",
           names.c_str());
  }
  printf("\n");

  // Returns null for an unknown ID. send() below uses the result unchecked, so its sender must be
  // one of the registered calculators.
  auto find_bridge = [&](const CalcId& id) -> Bridge* {
    for (auto& b : bridges)
      for (auto& c : b.calcs)
        if (c.id == id) return &b;
    return nullptr;
  };
  auto send = [&](const CalcInfo& from, const CalcId& to, const std::string& text) {
    // Recorded before it goes out, so an arrival can't come in ahead of its record and be taken
    // for an unknown frame.
    SimFrame f = ledger.send(from.id, to, text);
    const CalcInfo* rcpt = ledger.find(to);
    // The strings behind these c_str() calls are temporaries that live until the end of the whole
    // printf() statement, so the pointers hold.
    printf("%7.3fs  %-28s -> %-28s \"%s\"\n", now_s(), where(from).c_str(),
           f.broadcast() ? "everyone"
           : rcpt        ? where(*rcpt).c_str()
                         : idtext(to).c_str(),
           text.c_str());
    find_bridge(from.id)->side->send(f);
  };
  // Frames that came down to a bridge's local network: the addressee takes
  // a directed frame, every calculator there takes a broadcast. A directed
  // frame for nobody there is taken by the first, so the ledger sees it.
  auto take = [&](const CalcInfo& c, const SimFrame& f) {
    Ledger::Verdict v = ledger.received(c.id, f);
    const CalcInfo* from = ledger.find(f.sender);
    // Indexed by the verdict's value, so the order must follow Ledger::Verdict: Delivered,
    // Misrouted, Duplicate, Corrupt.
    static const char* verdicts[] = {"", "  MISROUTED", "  DUPLICATE", "  CORRUPT"};
    // A damaged frame may name a sender nobody knows; its ID is then shown in hex.
    printf("%7.3fs     %-25s got \"%s\" from %s%s\n", now_s(), where(c).c_str(),
           Ledger::text_of(f).c_str(), from ? from->name.c_str() : idtext(f.sender).c_str(),
           verdicts[static_cast<int>(v)]);
  };
  auto pump = [&] {
    for (auto& b : bridges) {
      for (const SimFrame& f : b.side->take_received()) {
        // The empty SimFrame that DirectSide returns for a malformed transfer has an all-zero
        // recipient, so it comes through here too and the ledger counts it as corrupt.
        if (f.broadcast()) {
          for (auto& c : b.calcs) take(c, f);
          continue;
        }
        const CalcInfo* to = &b.calcs.front();
        for (auto& c : b.calcs)
          if (c.id == f.recipient) to = &c;
        take(*to, f);
      }
    }
  };
  // Keeps collecting arrivals while time passes, so log times lag an arrival by little more than
  // the 5 ms sleep. Used in place of a plain sleep wherever the demo waits.
  auto run_for = [&](double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // Every calculator says hello: the bridges announce them to the hub, so
  // that directed frames can find them.
  for (auto& c : ledger.calculators()) send(c, CalcId{}, "hello from " + c.name);
  // Gives the greetings a second to get through before the first directed frame depends on them.
  run_for(1.0);

  // The same seed gives the same senders, recipients and kinds of frame in the same order; how
  // many are sent still depends on the time.
  std::mt19937 rng(opt.seed);
  const auto& calcs = ledger.calculators();
  int k = 0;
  auto end = Clock::now() + std::chrono::duration<double>(opt.seconds);
  // With the page open the frames go on until the user has seen enough.
  while (opt.http_port ? !interrupted : Clock::now() < end) {
    const CalcInfo& from = calcs[rng() % calcs.size()];
    ++k;
    // About one frame in four is a broadcast, the rest go to a single calculator.
    if (rng() % 4 == 0) {
      send(from, CalcId{}, "news #" + std::to_string(k));
    } else {
      // Only calculators behind another bridge qualify, so ALICE on desk1 may ping CAROL but not
      // BOB. The list can't be empty, as desk1 and desk2 are always set up; the modulo below
      // relies on that.
      std::vector<const CalcInfo*> others;
      for (auto& c : calcs)
        if (c.bridge != from.bridge) others.push_back(&c);
      const CalcInfo* to = others[rng() % others.size()];
      send(from, to->id, "ping #" + std::to_string(k) + " for " + to->name);
    }
    // Sets the pace: the default 4 seconds make room for roughly 26 frames.
    run_for(0.15);
  }
  // Let what is on its way arrive.
  for (int i = 0; i < 300 && ledger.total().lost; ++i) run_for(0.01);
  // One last look, which also catches late duplicates that the loop above doesn't wait for.
  pump();

  // The log is written before SIGTERM, so it ends with the demo's traffic. The client is stopped
  // before its side, because the USB sides wait for the device to be closed before they unplug it.
  for (auto& b : bridges) {
    std::ofstream(std::string(logdir) + "/" + b.name + ".log")
        << b.client->out() << "--- standard error ---\n"
        << b.client->err();
    b.client->signal(SIGTERM);
    b.client->wait(5000);
    b.side->stop();
  }
  // The hubs go last, after the bridges have left. Their logs are written after the wait and so
  // include what they print while shutting down.
  for (size_t i = 0; i < hubs.size(); ++i) {
    hubs[i]->signal(SIGTERM);
    hubs[i]->wait(5000);
    std::string name = hubs.size() == 1 ? "veskhub" : i == 0 ? "veskhub-a" : "veskhub-b";
    std::ofstream(std::string(logdir) + "/" + name + ".log") << hubs[i]->out() << hubs[i]->err();
  }

  printf(
      "\nSummary (frames by the sending calculator's link; a broadcast is expected at every\n"
      "calculator behind another bridge):\n%s",
      ledger.summary().c_str());
  printf("\nLogs of the hub and the bridges: %s\n", logdir);
  // The exit status follows the ledger alone: one frame lost, misrouted, doubled or changed gives
  // 1.
  bool clean = ledger.clean();
  printf("%s\n", clean ? "Every frame reached exactly its recipients." : "FRAMES WENT ASTRAY.");
  return clean ? 0 : 1;
}
