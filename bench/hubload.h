#ifndef VESK_BENCH_HUBLOAD_H
#define VESK_BENCH_HUBLOAD_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veskbench {

/// Every frame of the load is this long: a frame message with 16 data
/// bytes (send time, sequence number, phase, check).
constexpr size_t LOAD_FRAME_SIZE = 34;

/// One phase of load: saturated (closed loop: every frame that arrives is
/// answered by a new one, `window` frames in flight per endpoint) or paced
/// (open loop: `rate` frames a second offered, whatever comes back).
struct PhaseSpec {
  bool saturated = true;
  size_t window = 1;
  double rate = 0;
  double warmup_s = 0.5;  // load before the measured span begins
  double measure_s = 2;   // the measured span, after which sending stops
  double grace_s = 2;     // at most this long for frames still on the way
  bool spin = false;      // the load polls its sockets instead of sleeping
  bool realtime = false;  // the load's threads at a real-time priority
};

/// What one phase measured. Counts cover the whole phase; rate, latency and
/// hub CPU cover the measured span only.
struct PhaseResult {
  uint64_t sent = 0, received = 0;
  uint64_t lost = 0;                 // sent, not arrived by the end of the grace period
  uint64_t duplicated = 0;           // arrived more than once
  uint64_t misrouted = 0;            // arrived at an endpoint it was not addressed to
  uint64_t corrupt = 0;              // not the bytes that were sent
  uint64_t late = 0;                 // from an earlier phase, counted lost there
  double rate = 0;                   // arrivals a second
  std::vector<uint32_t> latency_ns;  // write to receipt, each frame; paced only
  double hub_cpu = 0;                // share of one core, all threads
  bool failed = false;               // the hub closed an endpoint
  uint64_t faults() const { return lost + duplicated + misrouted + corrupt + late; }
};

/// E endpoints on 127.0.0.1, each joined to one virtual hub with one
/// calculator ID, driven by threads pinned to the given CPUs (one thread a
/// CPU, at most one per endpoint). Each frame goes to a random other
/// endpoint and carries what it takes to find it lost, duplicated,
/// misrouted or changed.
class HubLoad {
 public:
  HubLoad(int port, uint32_t endpoints, const std::vector<int>& cpus);
  /// The endpoints spread over several hub nodes, endpoint i on ports[i %
  /// n]; the two control endpoints on the first and the last.
  HubLoad(std::vector<int> ports, uint32_t endpoints, const std::vector<int>& cpus);
  ~HubLoad();
  HubLoad(const HubLoad&) = delete;
  HubLoad& operator=(const HubLoad&) = delete;

  /// Joins two control endpoints, through which the others are seen in;
  /// false, with the reason in *err, when the hub does not route between
  /// them.
  bool join_controls(std::string* err);

  /// Connects and joins every endpoint; true once each has been routed
  /// through, so all are in the hub's tables.
  bool join_endpoints(std::string* err);

  /// Runs one phase; `hub` is the process whose CPU time is taken.
  PhaseResult run(const PhaseSpec& plan, pid_t hub);

 private:
  struct Worker;
  struct Endpoint;
  std::vector<int> ports_;
  uint32_t count_;
  uint16_t phase_ = 0;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Endpoint> control_[2];
};

/// The q-quantile (0.99: p99) of latencies in nanoseconds, in milliseconds;
/// reorders the samples.
double percentile_ms(std::vector<uint32_t>* samples, double q);

}  // namespace veskbench

#endif
