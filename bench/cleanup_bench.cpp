// What clearing a dead node's entries costs the claims of live ones: the
// directory bucket's writer (on a three-server NATS cluster on this machine)
// takes claims one after another, first alone, then while it clears N
// entries of a node gone silent, fed as a hub node feeds them (64 at a
// time). Figures on these shared machines are ratios between the two phases
// of one run, never absolute.
//  - claim latency (put asked to outcome on the loop), p50/p99, idle and
//    while clearing, and their ratio;
//  - clears a second, and how long all N took.
//
// Run (Release build): build/bench/cleanup_bench [-n ENTRIES] [-c CLAIMS];
// defaults 100,000 entries, 300 claims idle.

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory.h"
#include "directorystore.h"
#include "names.h"
#include "nats_cluster.h"
#include "natslink.h"

namespace {

using namespace veskhub::cluster;
using Clock = std::chrono::steady_clock;

const char* BUCKET = "vesk_bench";
const std::string DEAD = "dead0000", LIVE = "11111111";
enum : uint64_t { CLAIM = 1, CLEAR = 2 };

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string value_of(const std::string& node, uint64_t i) {
  Holder h;
  h.node = node;
  h.endpoint = "desk" + std::to_string(i);
  h.conn = i;
  return holder_value(h);
}

/// Writes `n` entries of DEAD straight into the bucket's stream, many on
/// the way at once: a node that held them for a long time.
bool fill(const std::string& url, uint64_t n) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  jsOptions o;
  jsOptions_Init(&o);
  o.PublishAsync.MaxPending = 4096;
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, &o);
  for (uint64_t i = 0; s == NATS_OK && i < n; ++i) {
    std::string subject = std::string("$KV.") + BUCKET + "." + id_key("lab", 0x1000000000ULL + i);
    std::string v = value_of(DEAD, i);
    s = js_PublishAsync(js, subject.c_str(), v.data(), static_cast<int>(v.size()), nullptr);
  }
  if (s == NATS_OK) s = js_PublishAsyncComplete(js, nullptr);
  if (s != NATS_OK) std::fprintf(stderr, "fill: %s\n", natsStatus_GetText(s));
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return s == NATS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 100000;
  int claims = 300;
  for (int c; (c = getopt(argc, argv, "n:c:")) != -1;) {
    if (c == 'n')
      entries = std::strtoull(optarg, nullptr, 10);
    else if (c == 'c')
      claims = std::atoi(optarg);
    else
      return 2;
  }
  vesktest::NatsCluster nats(3);
  std::string err;
  if (!nats.start(&err)) {
    std::fprintf(stderr, "nats: %s\n", err.c_str());
    return 1;
  }
  asio::io_context io;
  auto conn = NatsConnection::connect(
      io, {nats.url(0)}, "bench", [](NatsEvent&) {}, &err);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    return 1;
  }
  std::map<std::string, uint64_t> dead;  // DEAD's keys and their revisions
  bool available = false;
  std::map<std::string, Clock::time_point> asked;
  std::vector<double> latencies;
  uint64_t cleared = 0, clears_answered = 0;
  DirectoryStore::Config cfg;
  cfg.bucket = BUCKET;
  cfg.replicas = 3;
  DirectoryStore::Handlers h;
  h.entry = [&](StoreEntry& e) {
    if (!e.caught_up && e.value.rfind(DEAD + "/", 0) == 0) dead[e.key] = e.revision;
  };
  h.written = [&](StoreWrite& w) {
    if (w.tag == CLEAR) {
      ++clears_answered;
      cleared += w.ok;
      return;
    }
    latencies.push_back(ms(Clock::now() - asked[w.key]));
  };
  h.state = [&](StoreState& s) { available = s.available; };
  DirectoryStore store(io, conn->handle(), cfg, std::move(h));
  auto run_until = [&](auto done) {
    while (!done()) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  };
  run_until([&] { return available; });
  if (!fill(nats.url(1), entries)) return 1;
  run_until([&] { return dead.size() >= entries; });

  uint64_t next_claim = 0;
  auto claim = [&] {
    std::string key = id_key("lab", ++next_claim);
    asked[key] = Clock::now();
    store.put(key, value_of(LIVE, next_claim), 0, CLAIM);
  };
  // Idle: one claim after another.
  for (int i = 0; i < claims; ++i) {
    claim();
    run_until([&] { return latencies.size() == static_cast<size_t>(i + 1); });
  }
  std::vector<double> idle = latencies;
  latencies.clear();

  // Clearing: 64 clears on their way at a time, claims one after another.
  auto it = dead.begin();
  uint64_t sent = 0;
  auto t0 = Clock::now();
  claim();
  size_t asked_claims = 1;
  while (clears_answered < entries) {
    for (; it != dead.end() && sent - clears_answered < 64; ++it, ++sent)
      store.clear(it->first, it->second, CLEAR);
    if (latencies.size() == asked_claims) {
      claim();
      ++asked_claims;
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  double took = ms(Clock::now() - t0);
  run_until([&] { return latencies.size() == asked_claims; });

  std::printf("cleanup_bench: %llu entries of a silent node, 3 NATS servers, replicas 3\n",
              static_cast<unsigned long long>(entries));
  std::printf("| phase | claims | p50 ms | p99 ms |\n|---|---|---|---|\n");
  std::printf("| idle | %zu | %.2f | %.2f |\n", idle.size(), percentile(idle, 0.5),
              percentile(idle, 0.99));
  std::printf("| while clearing | %zu | %.2f | %.2f |\n", latencies.size(),
              percentile(latencies, 0.5), percentile(latencies, 0.99));
  std::printf("| ratio | | %.2f | %.2f |\n",
              percentile(latencies, 0.5) / std::max(1e-9, percentile(idle, 0.5)),
              percentile(latencies, 0.99) / std::max(1e-9, percentile(idle, 0.99)));
  std::printf("cleared %llu of %llu in %.1f s: %.0f clears a second\n",
              static_cast<unsigned long long>(cleared), static_cast<unsigned long long>(entries),
              took / 1000, static_cast<double>(entries) / (took / 1000));
  return 0;
}
