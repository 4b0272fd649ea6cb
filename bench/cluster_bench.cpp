// One veskhub against two veskhub nodes of a cluster (on a three-server NATS
// cluster on this machine), on the same load in the same run: figures on
// these shared machines are ratios between the two, never absolute.
//
// The load (bench/hubload): E endpoints in one virtual hub, one calculator ID
// each, 34-byte frames to random other endpoints. On the cluster the
// endpoints alternate between the two nodes, so about half the frames cross
// from one node to the other through NATS; the rest stay on their node.
//  - saturated: every arrival answered by a new frame (throughput);
//  - paced at RATE frames a second (latency, write to receipt, p50/p99);
//  - every frame accounted for (lost, duplicated, misrouted, corrupt).
// The hub's CPU is that of the one node (or of alpha, on the cluster). Per
// frame, alpha's is counted over the half of the frames its own endpoints
// send: it reads each of those from its bridge once and writes it once, to
// a bridge or to NATS, and writes as many coming from beta to its bridges,
// as the one node does for every frame.
//
// Run (Release build): build/bench/cluster_bench [-t SECONDS] [-n ENDPOINTS]
//   [-r RATE]; defaults 3 s a phase, 100 endpoints, 5000 frames a second.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "hubload.h"
#include "nats_cluster.h"
#include "process.h"

namespace {

using veskbench::HubLoad;
using veskbench::PhaseResult;
using veskbench::PhaseSpec;

/// A veskhub started on a free port; its arguments after "-p 0".
class Node {
 public:
  explicit Node(std::vector<std::string> args)
      : proc_([&] {
          args.insert(args.begin(), {"-p", "0"});
          return vesktest::command_for(VESKHUB_PATH, args);
        }()) {
    port_ = veskbench::listening_port(proc_);
  }
  ~Node() {
    proc_.signal(SIGTERM);
    proc_.wait(10000);
  }
  bool ready(const std::string& line) { return proc_.wait_for_err(line, 30000); }
  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }

 private:
  vesktest::ChildProcess proc_;
  int port_ = 0;
};

struct Figures {
  double saturated = 0, paced = 0, p50 = 0, p99 = 0, cpu_sat = 0, cpu_paced = 0;
  uint64_t frames = 0, faults = 0;
};

bool measure(const std::vector<int>& ports, pid_t hub, uint32_t endpoints, double seconds,
             double rate, Figures* f, std::string* err) {
  HubLoad load(ports, endpoints, {});
  if (!load.join_controls(err) || !load.join_endpoints(err)) return false;
  sleep(1);  // every node's copy of the directory has every endpoint
  PhaseSpec sat;
  sat.saturated = true;
  sat.window = std::max<size_t>(1, 4096 / endpoints);
  sat.measure_s = seconds;
  PhaseResult s = load.run(sat, hub);
  PhaseSpec paced;
  paced.saturated = false;
  paced.rate = rate;
  paced.measure_s = seconds;
  PhaseResult p = load.run(paced, hub);
  f->saturated = s.rate;
  f->cpu_sat = s.hub_cpu;
  f->paced = p.rate;
  f->cpu_paced = p.hub_cpu;
  f->p50 = veskbench::percentile_ms(&p.latency_ns, 0.5);
  f->p99 = veskbench::percentile_ms(&p.latency_ns, 0.99);
  f->frames = s.sent + p.sent;
  f->faults = s.faults() + p.faults() + (s.failed || p.failed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3, rate = 5000;
  uint32_t endpoints = 100;
  for (int opt; (opt = getopt(argc, argv, "t:n:r:")) != -1;) {
    if (opt == 't')
      seconds = atof(optarg);
    else if (opt == 'n')
      endpoints = static_cast<uint32_t>(atoi(optarg));
    else if (opt == 'r')
      rate = atof(optarg);
    else {
      fprintf(stderr, "usage: cluster_bench [-t SECONDS] [-n ENDPOINTS] [-r RATE]\n");
      return 2;
    }
  }
  std::string err;
  Figures one, two;
  {
    Node single({});
    if (!single.port() ||
        !measure({single.port()}, single.pid(), endpoints, seconds, rate, &one, &err)) {
      fprintf(stderr, "cluster_bench: one node: %s\n", err.c_str());
      return 1;
    }
  }
  {
    vesktest::NatsCluster nats(3);
    if (!nats.start(&err)) {
      fprintf(stderr, "cluster_bench: NATS: %s\n", err.c_str());
      return 1;
    }
    Node alpha({"--nats", nats.url(0), "--node", "alpha"});
    Node beta({"--nats", nats.url(1), "--node", "beta"});
    if (!alpha.port() || !beta.port() || !alpha.ready("directory ready") ||
        !beta.ready("directory ready") ||
        !measure({alpha.port(), beta.port()}, alpha.pid(), endpoints, seconds, rate, &two, &err)) {
      fprintf(stderr, "cluster_bench: two nodes: %s\n", err.c_str());
      return 1;
    }
  }
  printf("%u endpoints in one hub, 34-byte frames to random others, %.0f s a phase\n", endpoints,
         seconds);
  printf(
      "| | one node | two nodes (about half the frames cross) | two / one |\n|---|---|---|---|\n");
  auto row = [](const char* name, double a, double b, const char* fmt) {
    printf("| %s | ", name);
    printf(fmt, a);
    printf(" | ");
    printf(fmt, b);
    printf(" | %.2f |\n", a > 0 ? b / a : 0);
  };
  row("saturated, frames/s", one.saturated, two.saturated, "%.0f");
  row("paced, frames/s", one.paced, two.paced, "%.0f");
  row("paced p50, ms", one.p50, two.p50, "%.3f");
  row("paced p99, ms", one.p99, two.p99, "%.3f");
  row("hub CPU saturated (alpha), cores", one.cpu_sat, two.cpu_sat, "%.2f");
  row("hub CPU paced (alpha), cores", one.cpu_paced, two.cpu_paced, "%.2f");
  auto per_frame = [](double cpu, double rate) { return rate > 0 ? cpu / rate * 1e6 : 0; };
  row("hub CPU a frame saturated (alpha: its half), us", per_frame(one.cpu_sat, one.saturated),
      per_frame(two.cpu_sat, two.saturated / 2), "%.2f");
  printf("frames %llu and %llu, faults (lost, duplicated, misrouted, corrupt) %llu and %llu\n",
         static_cast<unsigned long long>(one.frames), static_cast<unsigned long long>(two.frames),
         static_cast<unsigned long long>(one.faults), static_cast<unsigned long long>(two.faults));
  return one.faults || two.faults ? 1 : 0;
}
