// The limits of one hub across the nodes of a cluster: real veskhub nodes
// on a real three-server NATS cluster, bridges played by raw clients. A
// hub's endpoint cap and the ID cap count what every node holds, the move
// limit counts the moves an ID makes between nodes, and an ID whose holder
// leaves returns to its most recent earlier holder on whichever node.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub_client.h"
#include "nats_cluster.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::cat;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;
using vesktest::NatsCluster;

namespace {

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B"), C = hex("0C0C0C0C0C"),
            S = hex("5555555555");

Bytes f(const Bytes& to, const Bytes& from, const std::string& data) {
  return frame_message('f', to, from, Bytes(data.begin(), data.end()));
}

/// How many lines of the node's log hold `text`.
size_t lines_with(RunningHub& hub, const std::string& text) {
  std::string log = hub.process().err();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

/// The node's counter after `name` in a counters line asked for now.
uint64_t counter(RunningHub& hub, const std::string& name) {
  size_t before = lines_with(hub, "stats: messages");
  hub.process().signal(SIGUSR1);
  for (int i = 0; i < 100 && lines_with(hub, "stats: messages") == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = hub.process().err();
  size_t at = log.find(name + " ", log.rfind("stats: messages"));
  return at == std::string::npos ? 0 : std::stoull(log.substr(at + name.size() + 1));
}

class ClusterLimits : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/veskhub-limits-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("no temporary directory");
    dir_ = dir;
    std::string err;
    ASSERT_TRUE(nats.start(&err)) << err;
  }
  void TearDown() override {
    if (HasFailure())
      for (auto* h : {alpha.get(), beta.get()})
        if (h) std::cerr << "--- node:\n" << h->process().err();
    alpha.reset();
    beta.reset();
    unlink((dir_ + "/veskhub.conf").c_str());
    rmdir(dir_.c_str());
  }

  /// Both nodes, with the same access configuration.
  void start(const std::string& config) {
    std::string path = dir_ + "/veskhub.conf";
    std::ofstream(path) << config;
    alpha = std::make_unique<RunningHub>(
        std::vector<std::string>{"--nats", nats.url(0), "--node", "alpha", "--config", path});
    beta = std::make_unique<RunningHub>(
        std::vector<std::string>{"--nats", nats.url(1), "--node", "beta", "--config", path});
    ASSERT_TRUE(alpha->logged("cluster: directory ready", 30000));
    ASSERT_TRUE(beta->logged("cluster: directory ready", 30000));
  }

  std::unique_ptr<HubClient> bridge(RunningHub& hub, const std::string& name,
                                    const std::vector<Bytes>& ids) {
    auto c = std::make_unique<HubClient>(hub.port());
    std::vector<Bytes> all = {join_message("lab", name)};
    for (const Bytes& id : ids) all.push_back(calcid_message(id));
    EXPECT_TRUE(c->send(cat(all)));
    EXPECT_TRUE(hub.logged("join \"lab\"/\"" + name + "\""));
    return c;
  }

  /// Sends `probe` until `to` receives one: the nodes' copies of the
  /// directory have caught up with what came before it.
  static bool reaches(HubClient& from, HubClient& to, const Bytes& probe) {
    for (int i = 0; i < 150; ++i) {
      if (!from.send(probe)) return false;
      if (to.read_message(200) == probe) return true;
    }
    return false;
  }

  /// desk-a on alpha announces S; once beta knows that, desk-b on beta
  /// announces it too, and the ID moves between the nodes. bob on beta
  /// holds B.
  void move_between_nodes() {
    desk_a = bridge(*alpha, "desk-a", {S});
    bob = bridge(*beta, "bob", {B});
    ASSERT_TRUE(reaches(*desk_a, *bob, f(B, S, "probe")));
    desk_b = bridge(*beta, "desk-b", {S});
    ASSERT_TRUE(
        alpha->logged("calculator 5555555555 in hub \"lab\" moved from \"desk-a\" to "
                      "\"desk-b\""));
  }

  NatsCluster nats{3};
  std::unique_ptr<HubClient> desk_a, bob, desk_b;
  std::string dir_;
  std::unique_ptr<RunningHub> alpha, beta;
};

TEST_F(ClusterLimits, AHubFullAcrossNodesRefusesAJoinOnEither) {
  start("hub lab\n  endpoints 2\n");
  auto alice = bridge(*alpha, "alice", {A});
  bob = bridge(*beta, "bob", {B});
  ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "probe")));
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));

  const std::string full = "hub \"lab\" has 2 endpoints, the cap of hub \"lab\" (line 1)";
  for (RunningHub* node : {alpha.get(), beta.get()}) {
    HubClient carol(node->port());
    ASSERT_TRUE(carol.send(cat({join_message("lab", "carol"), calcid_message(C)})));
    EXPECT_TRUE(carol.closed_by_hub());
    EXPECT_TRUE(node->logged(full));
  }
  // Room again once one leaves, wherever it was: a join is refused only
  // until the leave has reached alpha.
  bob.reset();
  ASSERT_TRUE(beta->logged("leave \"lab\"/\"bob\""));
  bool joined = false;
  for (int i = 0; i < 50 && !joined; ++i) {
    HubClient carol(alpha->port());
    ASSERT_TRUE(carol.send(cat({join_message("lab", "carol"), calcid_message(C)})));
    joined = !carol.closed_by_hub(2000);
  }
  EXPECT_TRUE(joined);
  EXPECT_TRUE(alpha->logged("join \"lab\"/\"carol\""));
}

TEST_F(ClusterLimits, IdsHeldOnAnotherNodeCountTowardsTheCap) {
  start("ids 3\n");
  auto alice = bridge(*alpha, "alice", {A});
  bob = bridge(*beta, "bob", {B, C});
  ASSERT_TRUE(reaches(*bob, *alice, f(A, C, "probe")));
  ASSERT_TRUE(reaches(*alice, *bob, f(C, A, "probe")));

  auto carol = bridge(*alpha, "carol", {S});
  EXPECT_TRUE(alpha->logged("dropped calculator ID from \"lab\"/\"carol\" from 127.0.0.1:"));
  EXPECT_TRUE(alpha->logged("the hub holds 3 IDs, its cap"));
  // What was refused is not carol's to speak for.
  ASSERT_TRUE(carol->send(f(A, S, "refused")));
  ASSERT_TRUE(bob->send(f(A, B, "after")));
  EXPECT_EQ(alice->read_message(), f(A, B, "after"));
}

TEST_F(ClusterLimits, ATugOfWarAcrossNodesStopsAtTheRateOfOneHub) {
  start("");
  auto reader = bridge(*alpha, "reader", {A});
  ASSERT_NO_FATAL_FAILURE(move_between_nodes());

  // Both bridges speak for the same calculator as fast as they can: each
  // frame from the bridge that does not hold it is a move.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) reader->read_message(100);
  });
  const std::string moved = "calculator 5555555555 in hub \"lab\" moved from";
  size_t before = lines_with(*alpha, moved);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(desk_a->send(f(A, S, "a")));
    ASSERT_TRUE(desk_b->send(f(A, S, "b")));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last moves arrive
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  drain.join();

  // As on one hub, the frames past the limit are refused where they come
  // in, with one line per second of the war at most.
  const std::string stays = "calculator 5555555555 in hub \"lab\" stays at";
  EXPECT_GT(lines_with(*alpha, stays) + lines_with(*beta, stays), 0u);
  EXPECT_GT(counter(*alpha, "move limit") + counter(*beta, "move limit"), 0u);
  // Every move between the nodes counts on both: within one second, once
  // the count is full, the other node can take the ID once more at most.
  // A slower machine makes fewer moves, never more.
  size_t moves = lines_with(*alpha, moved) - before;
  size_t windows = static_cast<size_t>(seconds) + 2;
  EXPECT_LE(moves, (4 + 1) * windows) << "in " << seconds << " s";
}

TEST_F(ClusterLimits, AnIdReturnsToItsMostRecentEarlierHolderOnWhicheverNode) {
  start("");
  const std::string returns = "calculator 5555555555 in hub \"lab\" returns to \"desk-a\"";

  // Plugged into desk-b's bridge on beta, then that bridge goes away.
  ASSERT_NO_FATAL_FAILURE(move_between_nodes());
  ASSERT_TRUE(reaches(*bob, *desk_b, f(S, B, "probe")));
  desk_b.reset();
  EXPECT_TRUE(alpha->logged(returns));
  EXPECT_TRUE(reaches(*bob, *desk_a, f(S, B, "probe")));

  // Two more holders on beta; the more recent of them leaves first, while
  // the other holds it, and then the other: the one before them both, on
  // alpha, has it again.
  auto desk_c = bridge(*beta, "desk-c", {});
  ASSERT_TRUE(desk_c->send(calcid_message(S)));
  ASSERT_TRUE(alpha->logged("moved from \"desk-a\" to \"desk-c\""));
  auto desk_d = bridge(*beta, "desk-d", {S});
  ASSERT_TRUE(beta->logged("moved from \"desk-c\" to \"desk-d\""));
  desk_c.reset();
  ASSERT_TRUE(beta->logged("leave \"lab\"/\"desk-c\""));
  desk_d.reset();
  ASSERT_TRUE(beta->logged("leave \"lab\"/\"desk-d\""));
  for (int i = 0; i < 100 && lines_with(*alpha, returns) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lines_with(*alpha, returns), 2u);
  EXPECT_EQ(lines_with(*beta, "returns to"), 0u);  // desk-c was gone: no return to it
  EXPECT_TRUE(reaches(*bob, *desk_a, f(S, B, "probe")));
  ASSERT_TRUE(bob->send(f(S, B, "home")));
  Bytes m;
  do m = desk_a->read_message();
  while (!m.empty() && m == f(S, B, "probe"));
  EXPECT_EQ(m, f(S, B, "home"));
}

TEST_F(ClusterLimits, AnIdReturnsWhenTheNodeOfItsHolderGoesDown) {
  start("");
  auto reader = bridge(*alpha, "reader", {A});
  ASSERT_NO_FATAL_FAILURE(move_between_nodes());

  // Beta's machine goes: its entries are counted silent, then cleared, and
  // the ID is back where it was before.
  EXPECT_EQ(beta->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(alpha->logged("calculator 5555555555 in hub \"lab\" returns to \"desk-a\"", 60000));
  ASSERT_TRUE(reader->send(f(S, A, "home")));
  EXPECT_EQ(desk_a->read_message(), f(S, A, "home"));
}

}  // namespace
