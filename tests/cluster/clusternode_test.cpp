// Hub nodes on a real three-server NATS cluster, each with a router played
// by the test: frames reach the node that holds their recipient, broadcasts
// every other node once, a reply finds a sender that no directory has
// heard of yet, simultaneous claims end with one owner on every node, and
// a node that falls silent stops being routed to, its entries are cleared
// from the bucket, and it writes them again once it is back.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bucket_values.h"
#include "clusternode.h"
#include "nats_cluster.h"
#include "run_until.h"
#include "scripted_hub.h"

using namespace veskhub::cluster;
using veskhub::CalcKey;
using veskhub::HubMessageView;
using vesktest::Bytes;
using vesktest::NatsCluster;

namespace {

const CalcKey A_ID = 0x0A0A0A0A0AULL, B_ID = 0x0B0B0B0B0BULL, C_ID = 0x0C0C0C0C0CULL;

Bytes id_bytes(CalcKey k) {
  Bytes b(5);
  for (int i = 4; i >= 0; --i, k >>= 8) b[i] = static_cast<uint8_t>(k & 0xFF);
  return b;
}
Bytes frame(CalcKey to, CalcKey from, const std::string& text) {
  return vesktest::frame_message('f', id_bytes(to), id_bytes(from),
                                 Bytes(text.begin(), text.end()));
}
Bytes broadcast(CalcKey from, const std::string& text) {
  return vesktest::frame_message('b', id_bytes(0), id_bytes(from), Bytes(text.begin(), text.end()));
}
HubMessageView view(const Bytes& b) { return {b.data(), b.size()}; }

/// The router's side, kept as records.
struct FakePort : ClusterPort {
  std::set<std::pair<std::string, CalcKey>> local;  // IDs held here
  std::vector<std::pair<std::string, Bytes>> frames, broadcasts;
  std::vector<std::pair<CalcKey, std::string>> ids_taken;  // ID, the winner's node
  std::vector<std::string> endpoints_taken;
  std::vector<std::string> lines;

  bool remote_frame(const std::string& hub, CalcKey to, const HubMessageView& msg) override {
    if (!local.count({hub, to})) return false;
    frames.emplace_back(hub, Bytes(msg.bytes, msg.bytes + msg.size));
    return true;
  }
  void remote_broadcast(const std::string& hub, const HubMessageView& msg) override {
    broadcasts.emplace_back(hub, Bytes(msg.bytes, msg.bytes + msg.size));
  }
  void id_taken(const std::string&, CalcKey id, uint64_t, const Holder& by,
                const std::string&) override {
    ids_taken.emplace_back(id, by.node);
  }
  void endpoint_taken(const std::string&, const std::string& endpoint, uint64_t, const Holder&,
                      const std::string&) override {
    endpoints_taken.push_back(endpoint);
  }
  // Nobody here claims an ID that is not held here.
  bool claims_id(const std::string& hub, CalcKey id, uint64_t, bool* holds) override {
    *holds = local.count({hub, id}) > 0;
    return *holds;
  }
  bool id_returned(const std::string&, CalcKey, uint64_t) override { return false; }
  size_t directory_capacity() override { return 1 << 20; }
  void log(const std::string& line) override { lines.push_back(line); }
  bool logged(const std::string& text) const {
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

struct TestNode {
  FakePort port;
  std::unique_ptr<NatsConnection> nats;
  std::unique_ptr<ClusterNode> node;

  /// An endpoint `name` in hub `hub` holding `id` on this node.
  void endpoint(const std::string& hub, const std::string& name, uint64_t conn, CalcKey id) {
    node->endpoint_joined(hub, name, conn, "127.0.0.1");
    node->id_claimed(hub, id, name, conn);
    port.local.insert({hub, id});
  }
};

class ClusterNodes : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(nats.start(&err)) << err;
  }

  /// A node on `loop` (the test's own by default), with id `id` (a new one
  /// by default).
  std::unique_ptr<TestNode> node(int member, const std::string& name,
                                 const std::string& bucket = DIRECTORY_BUCKET,
                                 asio::io_context* loop = nullptr, const std::string& id = "") {
    asio::io_context& on = loop ? *loop : io;
    auto n = std::make_unique<TestNode>();
    std::string err;
    n->nats = NatsConnection::connect(
        on, {nats.url(member)}, name, [](NatsEvent&) {}, &err);
    EXPECT_TRUE(n->nats) << err;
    if (!n->nats) return nullptr;
    ClusterNode::Config cfg;
    cfg.node_id = id.empty() ? make_node_id() : id;
    cfg.name = name;
    cfg.bucket = bucket;
    n->node = std::make_unique<ClusterNode>(on, *n->nats, cfg, &n->port);
    return n;
  }

  template <typename F>
  bool until(F done, int timeout_ms = 20000) {
    return clustertest::run_until(io, done, timeout_ms);
  }

  /// How many entries of the directory bucket name `node_id`.
  int entries_of(const std::string& node_id) {
    return clustertest::entries_held_by(nats.url(2), DIRECTORY_BUCKET, node_id);
  }

  NatsCluster nats{3};
  asio::io_context io;
};

TEST_F(ClusterNodes, FramesGoToTheHoldersNodeAndBroadcastsToEveryOtherOnce) {
  auto a = node(0, "alpha"), b = node(1, "beta"), c = node(2, "gamma");
  ASSERT_TRUE(a && b && c);
  a->endpoint("lab", "desk-a", 1, A_ID);
  b->endpoint("lab", "desk-b", 1, B_ID);
  c->endpoint("lab", "desk-c", 1, C_ID);
  c->endpoint("*", "wild", 2, A_ID);  // a hub whose name is a wildcard
  ASSERT_TRUE(until([&] {
    return a->node->remote_id_holder("lab", B_ID) && a->node->remote_id_holder("lab", C_ID) &&
           b->node->remote_id_holder("lab", A_ID) && c->node->remote_id_holder("lab", A_ID);
  }));
  EXPECT_TRUE(a->port.logged("directory ready"));
  EXPECT_FALSE(a->node->remote_id_holder("lab", A_ID));  // its own is not remote
  // Broadcast interest crosses the routes a little after the subscription.
  ASSERT_TRUE(until([&] {
    Bytes probe = broadcast(A_ID, "probe");
    a->node->forward_broadcast("lab", A_ID, 1, "desk", view(probe));
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    return !b->port.broadcasts.empty() && !c->port.broadcasts.empty();
  }));
  for (TestNode* n : {a.get(), b.get(), c.get()}) n->port.broadcasts.clear();

  Bytes to_b = frame(B_ID, A_ID, "for b"), to_a = frame(A_ID, C_ID, "for a");
  Bytes all = broadcast(B_ID, "everyone");
  EXPECT_TRUE(a->node->forward_frame("lab", B_ID, A_ID, 1, "desk", view(to_b)));
  EXPECT_FALSE(a->node->forward_frame("lab", 0x0D0D0D0D0DULL, A_ID, 1, "desk", view(to_b)));
  EXPECT_TRUE(c->node->forward_frame("lab", A_ID, C_ID, 1, "desk", view(to_a)));
  b->node->forward_broadcast("lab", B_ID, 1, "desk", view(all));
  ASSERT_TRUE(until([&] {
    return b->port.frames.size() == 1 && a->port.frames.size() == 1 &&
           a->port.broadcasts.size() == 1 && c->port.broadcasts.size() == 1;
  }));
  EXPECT_EQ(b->port.frames[0].second, to_b);
  EXPECT_EQ(a->port.frames[0].second, to_a);
  EXPECT_EQ(a->port.broadcasts[0], std::make_pair(std::string("lab"), all));
  EXPECT_EQ(c->port.broadcasts[0], std::make_pair(std::string("lab"), all));

  // Nothing more comes: no echo to b, no second copy, nothing for c's
  // frames. A last frame to c shows everything before it has arrived.
  Bytes last = frame(C_ID, B_ID, "last");
  EXPECT_TRUE(b->node->forward_frame("lab", C_ID, B_ID, 1, "desk", view(last)));
  ASSERT_TRUE(until([&] { return !c->port.frames.empty(); }));
  EXPECT_EQ(c->port.frames.size(), 1u);
  EXPECT_TRUE(b->port.broadcasts.empty());
  EXPECT_EQ(a->port.broadcasts.size(), 1u);
  EXPECT_EQ(c->port.broadcasts.size(), 1u);
  EXPECT_EQ(b->port.frames.size(), 1u);
  EXPECT_EQ(a->node->stats().frames_forwarded, 1u);
  EXPECT_EQ(b->node->stats().broadcasts_forwarded, 1u);
  EXPECT_EQ(c->node->stats().dropped_malformed, 0u);
}

TEST_F(ClusterNodes, AReplyFindsASenderThatNoDirectoryHasHeardOf) {
  // Each node has a bucket of its own here, so that only the frames can
  // tell one node where the other's calculators are.
  auto a = node(0, "alpha", "dir_a"), b = node(2, "beta", "dir_b");
  ASSERT_TRUE(a && b);
  a->endpoint("lab", "desk-a", 1, A_ID);
  b->endpoint("lab", "desk-b", 1, B_ID);
  ASSERT_TRUE(until([&] { return a->node->caught_up() && b->node->caught_up(); }));
  EXPECT_FALSE(a->node->remote_id_holder("lab", B_ID));

  // b says where it is by broadcasting; a answers straight away.
  ASSERT_TRUE(until([&] {
    Bytes hello = broadcast(B_ID, "hello");
    b->node->forward_broadcast("lab", B_ID, 1, "desk", view(hello));
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    return !a->port.broadcasts.empty();
  }));
  Bytes reply = frame(B_ID, A_ID, "reply");
  ASSERT_TRUE(a->node->forward_frame("lab", B_ID, A_ID, 1, "desk", view(reply)));
  ASSERT_TRUE(until([&] { return !b->port.frames.empty(); }));
  EXPECT_EQ(b->port.frames[0].second, reply);
  // And b learned a's place from the reply in turn.
  EXPECT_TRUE(
      b->node->forward_frame("lab", A_ID, B_ID, 1, "desk", view(frame(A_ID, B_ID, "again"))));
}

TEST_F(ClusterNodes, ClaimsMadeAtOnceOnTwoNodesEndWithOneOwnerEverywhere) {
  auto a = node(0, "alpha"), b = node(1, "beta");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(until([&] { return a->node->caught_up() && b->node->caught_up(); }));
  const int N = 8;
  for (int i = 1; i <= N; ++i) {
    CalcKey id = 0x1000000000ULL + static_cast<CalcKey>(i);
    std::string name = "desk" + std::to_string(i);
    // Same loop turn: neither node has heard of the other's claim.
    a->node->endpoint_joined("lab", name, static_cast<uint64_t>(i), "127.0.0.1");
    b->node->endpoint_joined("lab", name, static_cast<uint64_t>(i), "127.0.0.1");
    a->node->id_claimed("lab", id, name, static_cast<uint64_t>(i));
    b->node->id_claimed("lab", id, name, static_cast<uint64_t>(i));
  }
  auto owner = [](TestNode& n, CalcKey id) {
    const Holder* h = n.node->directory().id_holder("lab", id, ClusterDirectory::Clock::now());
    return h ? h->node : std::string("-");
  };
  auto settled = [&] {
    if (a->port.ids_taken.size() + b->port.ids_taken.size() < N ||
        a->port.endpoints_taken.size() + b->port.endpoints_taken.size() < N)
      return false;
    for (int i = 1; i <= N; ++i) {
      CalcKey id = 0x1000000000ULL + static_cast<CalcKey>(i);
      if (owner(*a, id) != owner(*b, id)) return false;
    }
    return true;
  };
  ASSERT_TRUE(until(settled));
  // Let any late word come in: still one loser per ID, and it is the one
  // that does not own it.
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a->port.ids_taken.size() + b->port.ids_taken.size(), static_cast<size_t>(N));
  EXPECT_EQ(a->port.endpoints_taken.size() + b->port.endpoints_taken.size(),
            static_cast<size_t>(N));
  for (TestNode* loser : {a.get(), b.get()})
    for (auto& t : loser->port.ids_taken) {
      EXPECT_EQ(owner(*a, t.first), t.second);
      EXPECT_NE(t.second, loser->node->node_id());
    }
}

TEST_F(ClusterNodes, ANodeThatFallsSilentIsNoLongerRoutedTo) {
  auto a = node(0, "alpha"), b = node(1, "beta");
  ASSERT_TRUE(a && b);
  b->endpoint("lab", "desk-b", 1, B_ID);
  ASSERT_TRUE(until([&] { return a->node->remote_id_holder("lab", B_ID) != nullptr; }));
  ASSERT_TRUE(until([&] { return a->port.logged("\"beta\" is up"); }));
  std::string b_id = b->node->node_id();
  EXPECT_EQ(entries_of(b_id), 2);
  b.reset();  // its entries stay in the bucket; its heartbeat stops
  ASSERT_TRUE(until([&] { return a->port.logged("\"beta\" silent"); }));
  EXPECT_FALSE(a->node->remote_id_holder("lab", B_ID));
  Bytes f = frame(B_ID, A_ID, "void");
  EXPECT_FALSE(a->node->forward_frame("lab", B_ID, A_ID, 1, "desk", view(f)));
  // The one live node clears them, one line for the node.
  ASSERT_TRUE(until([&] {
    return a->port.logged("cleared 2 of 2 directory entries of silent node " + b_id + " \"beta\"");
  }));
  EXPECT_EQ(entries_of(b_id), 0);
  EXPECT_EQ(a->node->stats().entries_cleared, 2u);
}

TEST_F(ClusterNodes, ANodeCountedSilentWritesItsClearedEntriesAgainWhenBack) {
  // b runs on a loop of its own, which stalls for a while: no heartbeat,
  // nothing handled, its NATS connection up all along. Its id is the
  // lower: of the two, it is the one that would clear a silent node's.
  asio::io_context b_loop;
  auto a = node(0, "alpha", DIRECTORY_BUCKET, nullptr, "f0000000"),
       b = node(1, "beta", DIRECTORY_BUCKET, &b_loop, "00000001");
  ASSERT_TRUE(a && b);
  auto with_b = [&](auto done) {
    return until([&] {
      b_loop.restart();
      b_loop.poll();
      return done();
    });
  };
  a->endpoint("lab", "desk-a", 1, A_ID);
  b->endpoint("lab", "desk-b", 1, B_ID);
  ASSERT_TRUE(with_b([&] {
    return a->node->remote_id_holder("lab", B_ID) && b->node->remote_id_holder("lab", A_ID) &&
           a->port.logged("\"beta\" is up");
  }));
  std::string a_id = a->node->node_id(), b_id = b->node->node_id();

  ASSERT_TRUE(until([&] { return a->port.logged("cleared 2 of 2 directory entries"); }));
  EXPECT_EQ(entries_of(b_id), 0);
  EXPECT_FALSE(a->node->remote_id_holder("lab", B_ID));

  // Back: the endpoint there still holds its name and ID, so b writes
  // them again, with one line for it all, and a routes to it again; a's
  // entries stay.
  ASSERT_TRUE(with_b([&] { return a->node->remote_id_holder("lab", B_ID) != nullptr; }));
  ASSERT_TRUE(with_b([&] { return entries_of(b_id) == 2; }));
  EXPECT_TRUE(b->port.logged("cleared this node's directory entries"));
  EXPECT_EQ(b->node->stats().entries_restored, 2u);
  EXPECT_TRUE(a->node->remote_endpoint_holder("lab", "desk-b"));
  Bytes f = frame(B_ID, A_ID, "back");
  ASSERT_TRUE(a->node->forward_frame("lab", B_ID, A_ID, 1, "desk-a", view(f)));
  ASSERT_TRUE(with_b([&] { return !b->port.frames.empty(); }));
  EXPECT_EQ(b->port.frames[0].second, f);
  EXPECT_EQ(b->node->stats().entries_cleared, 0u);
  EXPECT_EQ(entries_of(a_id), 2);
  int lines = 0;
  for (auto& l : b->port.lines) lines += l.find("cleared this node's") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace
