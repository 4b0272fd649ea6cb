// veskhub against the reference hub (bench/refhub.cpp: the same protocol and
// routing in a plain epoll loop), on one load, in one run: figures on these
// shared machines are ratios between the two, never absolute.
//
// For each number of endpoints E (10, 100, 1000, 10,000), all in one virtual
// hub, each with one calculator ID, sending 34-byte frames to random others:
//  - calibration: the reference once, paced at a light rate; the paced
//    rates are fractions of the rate it could take paced (one core over its
//    CPU time per frame). Paced traffic costs a hub a wake-up per frame or
//    so, batched traffic a fraction of that, so fractions of a saturated
//    rate would mean nothing at 10 endpoints and overload at 1000;
//  - then, in rounds, veskhub (A) and the reference (B) alternately, A B A B,
//    each started afresh, pinned to one CPU, with the load on the others:
//    memory per joined idle connection, a saturated phase (closed loop:
//    every arrival answered by a new frame; throughput only), and paced
//    phases (open loop at fixed rates; latency from a time taken right
//    before the write to the moment of receipt);
//  - every frame is counted: lost (after a grace period at the end of its
//    phase), duplicated, misrouted, corrupt, or late into the next phase.
//
// Run (Release build): build/bench/hub_bench [-t SECONDS] [-r ROUNDS]
//   [-f FRACTIONS] [-j THREADS] [-p] [-n] [ENDPOINTS...]
//   defaults: 2 s a phase, 2 rounds, -f 0.2,0.4,0.6,0.8, the load on up to
//   4 threads, endpoints 10 100 1000 10000; -p: the load polls its sockets
//   instead of sleeping; -n: no real-time priority (which needs root or
//   CAP_SYS_NICE, and is left out without them)

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "hubload.h"
#include "process.h"

namespace {

using veskbench::HubLoad;
using veskbench::PhaseResult;
using veskbench::PhaseSpec;

enum Kind { VESKHUB = 0, REFERENCE = 1 };

/// Light enough for any hub on any machine, heavy enough that the CPU time
/// it costs is measured well.
constexpr double CALIBRATION_RATE = 2000;
const char* const KIND_NAME[] = {"veskhub", "reference"};

struct Settings {
  double seconds = 2;
  int rounds = 2;
  std::vector<double> fractions = {0.2, 0.4, 0.6, 0.8};
  size_t threads = 4;
  std::vector<uint32_t> sizes = {10, 100, 1000, 10000};
  int hub_cpu = 0;
  std::vector<int> load_cpus;
  bool spin = false;     // -p: the load polls its sockets
  bool realtime = true;  // off with -n, or when not permitted
  std::string config;    // veskhub's configuration file
};

/// What one hub did at one size, over all its rounds.
struct Tally {
  std::vector<double> saturated;             // msg/s, a round each
  double saturated_cpu = 0;                  // summed over rounds
  std::vector<std::vector<uint32_t>> paced;  // latencies at each rate, rounds pooled
  std::vector<double> paced_rate, paced_cpu;
  double idle_kib = 0, after_kib = 0;  // a connection, the last round's
  uint64_t lost = 0, duplicated = 0, misrouted = 0, corrupt = 0, late = 0;
  bool failed = false;
  std::string complaints;  // refusals and slow readers in the hub's log

  void count(const PhaseResult& r) {
    lost += r.lost;
    duplicated += r.duplicated;
    misrouted += r.misrouted;
    corrupt += r.corrupt;
    late += r.late;
    failed |= r.failed;
  }
  uint64_t faults() const { return lost + duplicated + misrouted + corrupt + late; }
  double mean_saturated() const {
    double sum = 0;
    for (double s : saturated) sum += s;
    return saturated.empty() ? 0 : sum / static_cast<double>(saturated.size());
  }
};

/// The configuration veskhub runs with: every endpoint of the load comes
/// from 127.0.0.1 into one virtual hub, past the caps a hub has by default.
class HubConfig {
 public:
  HubConfig() {
    char name[] = "/tmp/hub_bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return;
    const char text[] = "connections-per-address 1000000\nendpoints 1000000\n";
    bool ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    if (ok) path_ = name;
  }
  ~HubConfig() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// One hub process, started afresh, on its CPU.
class HubProcess {
 public:
  HubProcess(Kind kind, int cpu, bool realtime, const std::string& config)
      : proc_(kind == VESKHUB ? vesktest::command_for(VESKHUB_PATH, {"-p", "0", "-c", config})
                              : std::vector<std::string>{REFHUB_PATH, "0"}) {
    port_ = veskbench::listening_port(proc_);
    if (port_ == 0) return;
    pin(cpu, realtime);
  }

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  long rss_kib() const { return static_cast<long>(veskbench::rss_kb(proc_.pid())); }

  std::string complaints() {
    std::string out;
    std::istringstream log(proc_.err());
    for (std::string line; std::getline(log, line);)
      if (line.find("refused") != std::string::npos || line.find("queue full") != std::string::npos)
        out += "    " + line + "\n";
    return out;
  }

  void stop() {
    proc_.signal(SIGTERM);
    proc_.wait(10000);
  }

 private:
  /// Every thread of it, so that its whole CPU time is on the one core.
  void pin(int cpu, bool realtime) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_param rt = {};
    rt.sched_priority = 10;
    std::string dir = "/proc/" + std::to_string(proc_.pid()) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* t = readdir(d)) {
        if (t->d_name[0] == '.') continue;
        sched_setaffinity(atoi(t->d_name), sizeof set, &set);
        if (realtime) sched_setscheduler(atoi(t->d_name), SCHED_FIFO, &rt);
      }
      closedir(d);
    }
  }

  vesktest::ChildProcess proc_;
  int port_ = 0;
};

PhaseSpec saturated_phase(const Settings& s, uint32_t endpoints) {
  PhaseSpec p;
  p.saturated = true;
  // Enough in flight that the hub never waits for the load: some 4,000
  // frames, at least one per endpoint.
  p.window = std::max<size_t>(1, 4096 / endpoints);
  p.measure_s = s.seconds;
  p.spin = s.spin;
  p.realtime = s.realtime;
  return p;
}

PhaseSpec paced_phase(const Settings& s, double rate) {
  PhaseSpec p;
  p.saturated = false;
  p.rate = rate;
  p.measure_s = s.seconds;
  p.spin = s.spin;
  p.realtime = s.realtime;
  return p;
}

/// One hub through every phase at one size; false when it could not be
/// started or joined.
bool run_hub(Kind kind, const Settings& s, uint32_t endpoints, const std::vector<double>& rates,
             Tally* t, std::string* err) {
  HubProcess hub(kind, s.hub_cpu, s.realtime, s.config);
  if (hub.port() == 0) return *err = std::string(KIND_NAME[kind]) + " did not start", false;
  HubLoad load(hub.port(), endpoints, s.load_cpus);
  if (!load.join_controls(err)) return false;
  usleep(100000);
  long before = hub.rss_kib();
  if (!load.join_endpoints(err)) return false;
  usleep(200000);
  long joined = hub.rss_kib();

  PhaseResult sat = load.run(saturated_phase(s, endpoints), hub.pid());
  t->saturated.push_back(sat.rate);
  t->saturated_cpu += sat.hub_cpu;
  t->count(sat);
  if (t->paced.empty()) {
    t->paced.resize(rates.size());
    t->paced_rate.assign(rates.size(), 0);
    t->paced_cpu.assign(rates.size(), 0);
  }
  for (size_t i = 0; i < rates.size(); ++i) {
    PhaseResult r = load.run(paced_phase(s, rates[i]), hub.pid());
    t->paced[i].insert(t->paced[i].end(), r.latency_ns.begin(), r.latency_ns.end());
    t->paced_rate[i] += r.rate;
    t->paced_cpu[i] += r.hub_cpu;
    t->count(r);
  }
  usleep(200000);
  long after = hub.rss_kib();
  t->idle_kib = static_cast<double>(joined - before) / endpoints;
  t->after_kib = static_cast<double>(after - before) / endpoints;
  if (kind == VESKHUB) {
    hub.stop();
    t->complaints += hub.complaints();
  }
  return true;
}

std::string thousands(double v) {
  std::string digits = std::to_string(static_cast<long long>(v + 0.5));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

struct Goals {
  bool saturated_known = false, saturated_met = false;
  int paced_points = 0, paced_met = 0;
  bool nothing_lost = true;
};

/// The table for one size; the goals are judged at 1000 endpoints.
void report(uint32_t endpoints, double capacity, const Settings& s,
            const std::vector<double>& rates, Tally t[2], Goals* goals) {
  printf(
      "\n%u endpoints: saturated with %zu frames in flight each; paced rates are fractions"
      " of the reference's %s msg/s paced (calibration)\n",
      endpoints, saturated_phase(s, endpoints).window, thousands(capacity).c_str());
  printf("  %-30s %-30s %-30s %s\n", "", "veskhub", "reference", "veskhub/reference");
  for (size_t r = 0; r < t[0].saturated.size() && r < t[1].saturated.size(); ++r) {
    printf("  saturated, round %-13zu %-30s %-30s\n", r + 1,
           (thousands(t[0].saturated[r]) + " msg/s").c_str(),
           (thousands(t[1].saturated[r]) + " msg/s").c_str());
  }
  double ratio = t[1].mean_saturated() > 0 ? t[0].mean_saturated() / t[1].mean_saturated() : 0;
  char a[64], b[64];
  snprintf(a, sizeof a, "%s msg/s, CPU %.0f%%", thousands(t[0].mean_saturated()).c_str(),
           100 * t[0].saturated_cpu / s.rounds);
  snprintf(b, sizeof b, "%s msg/s, CPU %.0f%%", thousands(t[1].mean_saturated()).c_str(),
           100 * t[1].saturated_cpu / s.rounds);
  printf("  %-30s %-30s %-30s %.2f\n", "saturated, mean", a, b, ratio);
  if (endpoints == 1000) {
    goals->saturated_known = true;
    goals->saturated_met = ratio >= 0.95;
  }
  printf("  paced: latency p50 / p99 / p99.9 in ms, hub CPU\n");
  for (size_t i = 0; i < rates.size(); ++i) {
    double p99[2];
    std::string cell[2];
    for (int k = 0; k < 2; ++k) {
      std::vector<uint32_t>& lat = t[k].paced[i];
      double p50 = veskbench::percentile_ms(&lat, 0.5);
      p99[k] = veskbench::percentile_ms(&lat, 0.99);
      double p999 = veskbench::percentile_ms(&lat, 0.999);
      char c[64];
      snprintf(c, sizeof c, "%.3f / %.3f / %.3f, %.0f%%", p50, p99[k], p999,
               100 * t[k].paced_cpu[i] / s.rounds);
      cell[k] = c;
    }
    char label[64];
    snprintf(label, sizeof label, "%s msg/s (%.0f%%)", thousands(rates[i]).c_str(),
             100 * s.fractions[i]);
    printf("  %-30s %-30s %-30s p99 %.2f\n", label, cell[0].c_str(), cell[1].c_str(),
           p99[1] > 0 ? p99[0] / p99[1] : 0);
    if (endpoints == 1000 && p99[1] < 2.0) {
      ++goals->paced_points;
      if ((p99[0] <= 1.5 * p99[1] || p99[0] <= p99[1] + 0.5) && p99[0] < 5.0) ++goals->paced_met;
    }
  }
  for (int k = 0; k < 2; ++k) {
    char c[64];
    snprintf(c, sizeof c, "%.2f (%.2f after the load)", t[k].idle_kib, t[k].after_kib);
    if (k == 0)
      printf("  %-30s %-30s ", "memory, KiB a connection", c);
    else
      printf("%-30s\n", c);
  }
  for (int k = 0; k < 2; ++k) {
    char c[96];
    snprintf(c, sizeof c, "%llu/%llu/%llu/%llu/%llu%s", (unsigned long long)t[k].lost,
             (unsigned long long)t[k].duplicated, (unsigned long long)t[k].misrouted,
             (unsigned long long)t[k].corrupt, (unsigned long long)t[k].late,
             t[k].failed ? " (endpoint closed!)" : "");
    if (k == 0)
      printf("  %-30s %-30s ", "lost/dup/misrouted/corrupt/late", c);
    else
      printf("%-30s\n", c);
    goals->nothing_lost &= t[k].faults() == 0 && !t[k].failed;
  }
  if (!t[0].complaints.empty()) printf("  veskhub's log:\n%s", t[0].complaints.c_str());
  fflush(stdout);
}

bool parse_args(int argc, char** argv, Settings* s) {
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-t") {
      s->seconds = std::min(30.0, std::max(0.5, atof(value().c_str())));
    } else if (a == "-r") {
      s->rounds = std::max(1, atoi(value().c_str()));
    } else if (a == "-j") {
      s->threads = static_cast<size_t>(std::max(1, atoi(value().c_str())));
    } else if (a == "-p") {
      s->spin = true;
    } else if (a == "-n") {
      s->realtime = false;
    } else if (a == "-f") {
      s->fractions.clear();
      std::stringstream list(value());
      for (std::string f; std::getline(list, f, ',');)
        if (atof(f.c_str()) > 0) s->fractions.push_back(atof(f.c_str()));
    } else if (a[0] >= '0' && a[0] <= '9') {
      sizes.push_back(static_cast<uint32_t>(std::max(2, atoi(a.c_str()))));
    } else {
      fprintf(stderr,
              "usage: hub_bench [-t SECONDS] [-r ROUNDS] [-f FRACTIONS] [-j THREADS] [-p] [-n]"
              " [ENDPOINTS...]\n");
      return false;
    }
  }
  if (!sizes.empty()) s->sizes = sizes;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse_args(argc, argv, &s)) return 1;

  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  // The CPUs the bench was given: the hub gets the first, the load the next.
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  s.hub_cpu = cpus[0];
  for (size_t i = 1; i < cpus.size() && s.load_cpus.size() < s.threads; ++i)
    s.load_cpus.push_back(cpus[i]);
  if (s.load_cpus.empty()) s.load_cpus.push_back(cpus[0]);  // one CPU: shared, and says so

  // A real-time priority keeps the other programs of a shared machine from
  // taking the hub's or the load's CPU in the middle of a measurement.
  if (s.realtime) {
    sched_param rt = {};
    rt.sched_priority = 1;
    int policy = sched_getscheduler(0);
    sched_param old = {};
    sched_getparam(0, &old);
    s.realtime = sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
    sched_setscheduler(0, policy, &old);
  }
  printf("veskhub against the reference hub (%s build), %d rounds A B A B, %.1f s a phase\n",
         VESK_BUILD_TYPE, s.rounds, s.seconds);
  printf("the load %s; hub and load %s\n",
         s.spin ? "polls its sockets" : "sleeps until frames come or are due",
         s.realtime ? "at a real-time priority" : "at normal priority");
  printf("machine: %ld CPUs online (%s); this run: hub on CPU %d, load on %zu threads, CPUs",
         sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), s.hub_cpu, s.load_cpus.size());
  for (int c : s.load_cpus) printf(" %d", c);
  printf("%s\n", s.load_cpus[0] == s.hub_cpu ? " (shared with the hub!)" : "");

  HubConfig config;
  if (config.path().empty()) {
    fprintf(stderr, "hub_bench: cannot write veskhub's configuration in /tmp\n");
    return 1;
  }
  s.config = config.path();
  Goals goals;
  for (uint32_t endpoints : s.sizes) {
    if (static_cast<rlim_t>(endpoints + 64) > lim.rlim_cur) {
      printf("\n%u endpoints: skipped, descriptor limit %llu\n", endpoints,
             static_cast<unsigned long long>(lim.rlim_cur));
      continue;
    }
    std::string err;
    Tally calibration;
    if (!run_hub(REFERENCE, s, endpoints, {CALIBRATION_RATE}, &calibration, &err)) {
      printf("\n%u endpoints: failed: %s\n", endpoints, err.c_str());
      return 1;
    }
    std::vector<double> rates;
    const double capacity = CALIBRATION_RATE / std::max(0.01, calibration.paced_cpu[0]);
    for (double f : s.fractions) rates.push_back(f * capacity);
    Tally t[2];
    for (int round = 0; round < s.rounds; ++round) {
      for (Kind kind : {VESKHUB, REFERENCE}) {
        if (!run_hub(kind, s, endpoints, rates, &t[kind], &err)) {
          printf("\n%u endpoints: failed: %s\n", endpoints, err.c_str());
          return 1;
        }
      }
    }
    report(endpoints, capacity, s, rates, t, &goals);
  }

  printf("\ngoals:\n");
  if (goals.saturated_known)
    printf("  1000 endpoints saturated, at least 0.95 of the reference: %s\n",
           goals.saturated_met ? "met" : "NOT met");
  printf(
      "  1000 endpoints paced, where the reference's p99 is below 2 ms, p99 within 1.5 times"
      " (or 0.5 ms) of it and below 5 ms: %d of %d points\n",
      goals.paced_met, goals.paced_points);
  printf("  nothing lost, duplicated, misrouted or corrupt: %s\n",
         goals.nothing_lost ? "met" : "NOT met");
  return goals.nothing_lost ? 0 : 1;
}
