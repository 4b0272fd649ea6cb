#ifndef VESKHUB_STATUSFACTS_H
#define VESKHUB_STATUSFACTS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "hubrates.h"
#include "router.h"

namespace veskhub {

/// What the HTTP side itself did, for the metrics.
struct HttpCounters {
  uint64_t requests = 0;         // whole request heads read
  uint64_t refused_busy = 0;     // 503: connection or viewer limit reached
  uint64_t refused_head = 0;     // 431: request head too large
  uint64_t timeouts = 0;         // 408, or a response or event not taken in time
  uint64_t bad_requests = 0;     // 400, 404, 405, 413
  uint64_t viewers_dropped = 0;  // event-stream viewers too slow to keep up
  size_t connections = 0;        // open now, viewers included
  size_t viewers = 0;            // event streams open now
};

/// One counter of a node of a cluster: `name` in the document and, as
/// veskhub_cluster_<name>_total, in the metrics.
struct ClusterCounter {
  const char* name;
  const char* help;
  uint64_t value;
};

/// The cluster as this node knows it: itself, the other nodes, and the
/// endpoints they hold. Plain data, so that the status side needs nothing
/// of NATS.
struct ClusterFacts {
  std::string node_id, node_name;
  bool directory_available = false;  // the last write to the bucket went through
  bool caught_up = false;            // the watcher has brought what the bucket held
  std::string nats_server;           // connected to; empty while it reconnects
  struct Node {
    std::string id, name;
    bool alive;  // heard within the silence that makes a node gone
    bool heard;  // its own heartbeat has come, not only an entry naming it
  };
  std::vector<Node> nodes;  // every other node heard of
  struct Endpoint {
    std::string hub, name, node_id, node_name;
    std::vector<CalcKey> ids;  // the calculator IDs it holds
  };
  std::vector<Endpoint> endpoints;  // held on other live nodes
  std::vector<ClusterCounter> counters;
};

/// Everything the status document and the metrics are made from, gathered
/// on the loop thread when someone asks.
struct StatusFacts {
  const HubRouter* router = nullptr;
  const HubRates* rates = nullptr;
  std::time_t started = 0;  // wall clock, for "up since"
  std::time_t now = 0;
  double uptime = 0;  // seconds, from the monotonic clock
  size_t outbound_queue_bytes = 0;
  HttpCounters http;
  std::optional<ClusterFacts> cluster;  // for a node of a cluster only
};

/// The name of a cause in documents and metric labels.
const char* drop_cause_name(DropCause cause);

/// The hub-wide drop counters, indexed by cause.
void drop_counts(const HubStats& s, uint64_t (&out)[DROP_CAUSES]);

}  // namespace veskhub

#endif
