// The NATS side of a hub node against a real three-server cluster on
// 127.0.0.1: connections on different members, broadcasts without echo,
// names that would be wildcards kept apart, and the directory bucket
// replicated on every member, ordering two nodes' claims the same way for
// both, even when a write's answer was lost.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory.h"
#include "directorystore.h"
#include "nats_cluster.h"
#include "natslink.h"
#include "run_until.h"

using namespace veskhub::cluster;
using vesktest::NatsCluster;

namespace {

class ClusterNats : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(nats.start(&err)) << err;
  }

  std::unique_ptr<NatsConnection> connect(int member) {
    std::string err;
    auto c = NatsConnection::connect(
        io, {nats.url(member)}, "test", [](NatsEvent&) {}, &err);
    EXPECT_TRUE(c) << err;
    return c;
  }

  template <typename F>
  bool until(F done, int timeout_ms = 20000) {
    return clustertest::run_until(io, done, timeout_ms);
  }

  NatsCluster nats{3};
  asio::io_context io;
};

const FrameOrigin FROM{"0000000f", 1, 1, 1, "test"};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(ClusterNats, WhatATurnPublishesIsWrittenByTheEndOfTheTurn) {
  auto a = connect(0), b = connect(1);
  ASSERT_TRUE(a && b);
  std::vector<std::string> got;
  std::string err;
  auto sub = b->subscribe(
      "vesk.t.>",
      [&got](NatsMessage& m) {
        if (m.subject == "vesk.t.x") got.emplace_back(m.data.begin(), m.data.end());
      },
      &err);
  ASSERT_TRUE(sub) << err;
  std::vector<uint8_t> probe = bytes("probe");
  bool heard = false;
  auto probe_sub = b->subscribe(
      "vesk.t.probe", [&heard](NatsMessage&) { heard = true; }, &err);
  ASSERT_TRUE(until([&] {
    a->publish("vesk.t.probe", probe.data(), probe.size());
    return heard;
  }));

  // A burst in one turn leaves in that turn, and so does a lone message in
  // a later one: nothing waits for more to come or for a flusher.
  const int BURST = 200;
  asio::post(io, [&] {
    for (int i = 0; i < BURST; ++i) {
      std::vector<uint8_t> m = bytes(std::to_string(i));
      ASSERT_TRUE(a->publish("vesk.t.x", m.data(), m.size()));
    }
  });
  io.restart();
  io.poll();
  EXPECT_EQ(a->unsent(), 0u);
  asio::post(io, [&] {
    std::vector<uint8_t> m = bytes("last");
    ASSERT_TRUE(a->publish("vesk.t.x", m.data(), m.size()));
  });
  io.restart();
  io.poll();
  EXPECT_EQ(a->unsent(), 0u);
  ASSERT_TRUE(until([&] { return got.size() >= BURST + 1u; }));
  ASSERT_EQ(got.size(), BURST + 1u);
  for (int i = 0; i < BURST; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got.back(), "last");
}

size_t open_descriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

TEST_F(ClusterNats, AConnectionGoneBeforeTheLoopTookItsSocketLeavesNothingOpen) {
  // The loop takes a connection's socket from a handler the client posts
  // when it attaches (at the connect, and at every reconnect, from its own
  // thread). Here the connection goes on the loop before that handler
  // runs: the handler must not revive the socket of a connection gone.
  size_t before = open_descriptors();
  std::unique_ptr<NatsConnection> c;
  asio::post(io, [&] { c.reset(); });
  c = connect(0);
  ASSERT_TRUE(c);
  EXPECT_TRUE(until([&] { return !c && open_descriptors() == before; }))
      << open_descriptors() - before << " descriptors left open";
}

TEST_F(ClusterNats, BroadcastsReachEveryOtherMemberOnceAndNoOtherHub) {
  std::vector<std::unique_ptr<NatsConnection>> nodes;
  std::vector<std::unique_ptr<NatsSubscription>> subs;
  std::vector<std::multiset<std::string>> got(3);
  std::vector<std::string> star;
  std::string err;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(connect(i));
    ASSERT_TRUE(nodes.back());
    subs.push_back(nodes[i]->subscribe(
        broadcast_wildcard("lab"),
        [&got, i](NatsMessage& m) { got[i].insert(std::string(m.data.begin(), m.data.end())); },
        &err));
    ASSERT_TRUE(subs.back()) << err;
  }
  EXPECT_EQ(nodes[0]->server_count(), 3);
  // A hub named "*" on its own connection.
  auto wild = connect(1);
  auto wild_sub = wild->subscribe(
      broadcast_wildcard("*"),
      [&star](NatsMessage& m) { star.emplace_back(m.data.begin(), m.data.end()); }, &err);
  ASSERT_TRUE(wild_sub) << err;

  // Interest crosses the routes a little after each subscription: probe
  // until every member hears every other one.
  auto heard_all = [&] {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (i != j && !got[i].count("probe" + std::to_string(j))) return false;
    return true;
  };
  ASSERT_TRUE(until([&] {
    for (int j = 0; j < 3; ++j) {
      auto p = bytes("probe" + std::to_string(j));
      nodes[j]->publish(broadcast_subject("lab", FROM), p.data(), p.size());
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    return heard_all();
  }));
  for (auto& g : got) g.clear();

  for (int j = 0; j < 3; ++j) {
    auto m = bytes("from" + std::to_string(j));
    ASSERT_TRUE(nodes[j]->publish(broadcast_subject("lab", FROM), m.data(), m.size()));
  }
  auto real = [](const std::multiset<std::string>& g) {
    size_t n = 0;
    for (auto& s : g) n += s.rfind("from", 0) == 0;
    return n;
  };
  ASSERT_TRUE(until([&] { return real(got[0]) + real(got[1]) + real(got[2]) >= 6; }));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(got[i].count("from" + std::to_string(j)), i == j ? 0u : 1u) << i << " " << j;

  // The wildcard hub saw none of that: its first message is its own hub's.
  auto own = bytes("own");
  ASSERT_TRUE(until([&] {
    nodes[0]->publish(broadcast_subject("*", FROM), own.data(), own.size());
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    return !star.empty();
  }));
  EXPECT_EQ(star.front(), "own");
  EXPECT_EQ(subs[0]->dropped(), 0);
}

/// One node's view: its store and a directory fed by the store's watcher.
struct Node {
  explicit Node(const std::string& id) : dir(id) {}
  ClusterDirectory dir;
  std::unique_ptr<NatsConnection> conn;
  std::unique_ptr<DirectoryStore> store;
  std::vector<StoreWrite> writes;
  std::vector<StoreState> states;
  bool caught_up = false;
  uint64_t last_revision = 0;

  /// `timeout_ms` and `retry_ms` as DirectoryStore::Config's; 0 for its own.
  void open(asio::io_context& io, int64_t timeout_ms = 0, int64_t retry_ms = 0) {
    DirectoryStore::Config cfg;
    cfg.bucket = "test_dir";
    if (timeout_ms) cfg.request_timeout_ms = timeout_ms;
    if (retry_ms) cfg.retry_ms = retry_ms;
    cfg.replicas = std::min(3, conn->server_count());
    DirectoryStore::Handlers h;
    h.entry = [this](StoreEntry& e) {
      if (e.caught_up) {
        caught_up = true;
        return;
      }
      EXPECT_GT(e.revision, last_revision);  // the bucket's one order
      last_revision = e.revision;
      DirectoryChange change;
      dir.apply(e.key, e.value, e.revision, e.deleted, ClusterDirectory::Clock::now(), &change);
    };
    h.written = [this](StoreWrite& w) { writes.push_back(w); };
    h.state = [this](StoreState& s) { states.push_back(s); };
    store = std::make_unique<DirectoryStore>(io, conn->handle(), cfg, std::move(h));
  }
};

TEST_F(ClusterNats, TheBucketGivesEveryNodeTheSameOwner) {
  Node a("0000000a"), b("0000000b");
  a.conn = connect(0);
  b.conn = connect(2);
  ASSERT_TRUE(a.conn && b.conn);
  a.open(io);
  b.open(io);
  ASSERT_TRUE(until([&] { return a.caught_up && b.caught_up; }));
  ASSERT_FALSE(a.states.empty());
  EXPECT_TRUE(a.states.back().available);

  // Both claim the same ID "at once", a few times over.
  const veskhub::CalcKey X = 0x0A0A0A0A0AULL;
  std::string key = id_key("lab", X);
  Holder ha, hb;
  ha.node = "0000000a";
  ha.endpoint = "desk a";
  hb.node = "0000000b";
  hb.endpoint = "desk*b";
  for (uint64_t round = 1; round <= 5; ++round) {
    a.store->put(key, holder_value(ha), 0, round);
    b.store->put(key, holder_value(hb), 0, round);
  }
  ASSERT_TRUE(until([&] { return a.writes.size() == 5 && b.writes.size() == 5; }));
  uint64_t newest = 0;
  std::string winner;
  for (Node* n : {&a, &b})
    for (const StoreWrite& w : n->writes) {
      ASSERT_TRUE(w.ok) << w.error;
      if (w.revision > newest) newest = w.revision, winner = n == &a ? ha.node : hb.node;
    }
  ASSERT_TRUE(until([&] { return a.last_revision >= newest && b.last_revision >= newest; }));
  auto now = ClusterDirectory::Clock::now();
  for (Node* n : {&a, &b}) {
    const Holder* h = n->dir.id_holder("lab", X, now);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->node, winner);
    EXPECT_EQ(h->revision, newest);
  }

  // A compare and swap on a stale revision is refused; on the current one
  // it is taken.
  a.store->update(key, "", newest - 1, 10);
  a.store->update(key, "", newest, 11);
  ASSERT_TRUE(until([&] { return a.writes.size() == 7; }));
  EXPECT_FALSE(a.writes[5].ok);
  EXPECT_TRUE(a.writes[6].ok) << a.writes[6].error;
  ASSERT_TRUE(until([&] { return b.dir.id_holder("lab", X, now) == nullptr; }));

  // The bucket is on every member.
  std::string streams = nats.monitor(1, "/jsz?streams=1&config=1");
  EXPECT_NE(streams.find("\"num_replicas\": 3"), std::string::npos) << streams;
}

/// The member that leads the stream under `bucket`, or -1. The request
/// waits for its answer, which the loop reads off the connection: it runs
/// on a thread of its own while `io` runs.
int bucket_leader(asio::io_context& io, NatsConnection& conn, const std::string& bucket) {
  auto leader = std::async(std::launch::async, [&conn, bucket] {
    jsCtx* js = nullptr;
    jsStreamInfo* si = nullptr;
    int member = -1;
    if (natsConnection_JetStream(&js, conn.handle(), nullptr) == NATS_OK &&
        js_GetStreamInfo(&si, js, ("KV_" + bucket).c_str(), nullptr, nullptr) == NATS_OK &&
        si->Cluster && si->Cluster->Leader) {
      std::string name = si->Cluster->Leader;  // "n1" for member 0
      if (name.size() == 2 && name[0] == 'n') member = name[1] - '1';
    }
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    return member;
  });
  clustertest::run_until(io, [&leader] {
    return leader.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  return leader.get();
}

TEST_F(ClusterNats, AWriteAppliedAfterItTimedOutIsNotTriedAgainOverANewerOne) {
  Node a("0000000a"), b("0000000b");
  b.conn = connect(0);
  ASSERT_TRUE(b.conn);
  b.open(io);
  ASSERT_TRUE(until([&] { return b.caught_up; }));
  // A's server stalls now and then below; the bucket's leader must not.
  int leader = bucket_leader(io, *b.conn, "test_dir");
  ASSERT_GE(leader, 0);
  int a_member = leader == 1 ? 2 : 1;
  a.conn = connect(a_member);
  ASSERT_TRUE(a.conn);
  // A waits little for an answer, and a while before it tries again.
  a.open(io, 500, 2000);
  ASSERT_TRUE(until([&] { return a.caught_up; }));
  Holder ha, hb;
  ha.node = "0000000a";
  ha.endpoint = "desk-a";
  hb.node = "0000000b";
  hb.endpoint = "desk-b";
  auto holder = [&](Node& n, veskhub::CalcKey id) {
    auto now = ClusterDirectory::Clock::now();
    n.dir.heard(ha.node, "a", now);  // no heartbeats here: both count as up
    n.dir.heard(hb.node, "b", now);
    const Holder* h = n.dir.id_holder("lab", id, now);
    return h ? h->node : std::string("-");
  };

  // A's try waits in its stalled server's socket, so no answer comes in
  // time; the server goes on and applies it; B claims the key after that,
  // while A's server stalls again, so that A's next try comes after B's.
  // Should A try again before its server stalls the second time, the order
  // is not the one wanted: again, with another ID.
  veskhub::CalcKey x = 0x0A0A0A0A0AULL;
  bool ordered = false;
  for (int attempt = 0; attempt < 3 && !ordered; ++attempt, ++x) {
    a.writes.clear();
    nats.pause(a_member);
    a.store->put(id_key("lab", x), holder_value(ha), 0, 1);
    bool timed_out = until([&] { return !a.states.back().available; });
    nats.resume(a_member);
    ASSERT_TRUE(timed_out);
    ASSERT_TRUE(until([&] { return holder(b, x) == ha.node; }));
    nats.pause(a_member);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));  // an outcome already on its way
    ordered = a.writes.empty();
    if (!ordered) nats.resume(a_member);
  }
  ASSERT_TRUE(ordered);
  --x;
  std::string key = id_key("lab", x);
  b.writes.clear();
  b.store->put(key, holder_value(hb), b.dir.revision_of(key), 2);
  bool written = until([&] { return !b.writes.empty(); });
  nats.resume(a_member);
  ASSERT_TRUE(written);
  ASSERT_TRUE(b.writes[0].ok) << b.writes[0].error;
  uint64_t b_revision = b.writes[0].revision;

  // A hears that its write was overtaken, and by what; the key stays B's.
  ASSERT_TRUE(until([&] { return !a.writes.empty(); }));
  EXPECT_FALSE(a.writes[0].ok);
  EXPECT_TRUE(a.writes[0].superseded);
  EXPECT_EQ(a.writes[0].value, holder_value(hb));
  EXPECT_EQ(a.writes[0].revision, b_revision);
  b.store->put(id_key("lab", x + 1), holder_value(hb), 0, 3);  // a mark after everything
  ASSERT_TRUE(until([&] { return b.writes.size() == 2; }));
  ASSERT_TRUE(until([&] { return b.last_revision >= b.writes[1].revision; }));
  EXPECT_EQ(holder(b, x), hb.node);
  EXPECT_EQ(b.dir.revision_of(key), b_revision);
}

TEST_F(ClusterNats, ClaimsGoAheadOfClearsQueuedBeforeThem) {
  Node a("0000000a");
  a.conn = connect(0);
  ASSERT_TRUE(a.conn);
  a.open(io);
  ASSERT_TRUE(until([&] { return a.caught_up; }));
  // Many clears of a silent node's keys (their revisions long gone, so
  // each is answered at once), then one claim.
  const int CLEARS = 300;
  for (int i = 0; i < CLEARS; ++i) a.store->clear(id_key("lab", 0x100 + i), 5, 7);
  Holder ha;
  ha.node = "0000000a";
  ha.endpoint = "desk-a";
  a.store->put(id_key("lab", 1), holder_value(ha), 0, 1);
  ASSERT_TRUE(until([&] { return a.writes.size() == CLEARS + 1; }));
  // Only clears already on their way while the claim was being queued
  // went first (one, unless this thread was held up), not all of them.
  size_t claim = 0;
  while (a.writes[claim].tag != 1) ++claim;
  EXPECT_LT(claim, static_cast<size_t>(CLEARS / 2));
  EXPECT_TRUE(a.writes[claim].ok) << a.writes[claim].error;
  for (const StoreWrite& w : a.writes) EXPECT_TRUE(w.tag == 1 || !w.ok);
}

}  // namespace
