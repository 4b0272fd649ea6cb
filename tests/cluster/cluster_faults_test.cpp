// Faults in a cluster of real veskhub nodes on a real three-server NATS
// cluster: a NATS server killed during traffic, a hub node killed or
// stopped for a while, the directory bucket without a majority. Bridges
// are raw clients.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bucket_values.h"
#include "hub_client.h"
#include "names.h"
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

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B"), C = hex("0C0C0C0C0C");

Bytes f(const Bytes& to, const Bytes& from, const std::string& data) {
  return frame_message('f', to, from, Bytes(data.begin(), data.end()));
}

/// The last "(N in all)" of the node's lost-on-the-way lines; 0 if none.
uint64_t lost_on_the_way(RunningHub& hub) {
  static const std::regex line("lost on the way \\(([0-9]+) in all\\)");
  uint64_t n = 0;
  std::string err = hub.process().err();
  for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i)
    n = std::stoull((*i)[1]);
  return n;
}

/// The node id that `hub` logged when it joined the cluster.
std::string node_id_of(RunningHub& hub) {
  static const std::regex line("cluster: node ([0-9a-f]{8}) ");
  std::smatch m;
  std::string err = hub.process().err();
  return std::regex_search(err, m, line) ? m[1].str() : "";
}

class ClusterFaults : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(nats.start(&err)) << err;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto* h : {alpha.get(), beta.get()})
      if (h) std::cerr << "--- node:\n" << h->process().err();
  }

  std::unique_ptr<RunningHub> node(const std::string& name, const std::string& urls,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--nats", urls, "--node", name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto h = std::make_unique<RunningHub>(args);
    EXPECT_TRUE(h->logged("cluster: directory ready", 30000));
    return h;
  }

  std::unique_ptr<HubClient> bridge(RunningHub& hub, const std::string& name, const Bytes& id) {
    auto c = std::make_unique<HubClient>(hub.port());
    EXPECT_TRUE(c->send(cat({join_message("lab", name), calcid_message(id)})));
    EXPECT_TRUE(hub.logged("join \"lab\"/\"" + name + "\""));
    return c;
  }

  /// Sends `probe` until `to` receives one; counts what was sent.
  static bool reaches(HubClient& from, HubClient& to, const Bytes& probe, int* sent = nullptr,
                      int tries = 150) {
    for (int i = 0; i < tries; ++i) {
      if (!from.send(probe)) return false;
      if (sent) ++*sent;
      if (to.read_message(200) == probe) return true;
    }
    return false;
  }

  /// alpha on NATS server 0 with bridge alice, beta on server
  /// `beta_member` with bridge bob, and a frame from alice has reached bob.
  void two_nodes(int beta_member, std::vector<std::string> alpha_extra = {}) {
    alpha = node("alpha", nats.url(0), std::move(alpha_extra));
    beta = node("beta", nats.url(beta_member));
    alice = bridge(*alpha, "alice", A);
    bob = bridge(*beta, "bob", B);
    ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "probe")));
  }

  /// How many entries of the directory bucket name `node`.
  int entries_of(const std::string& node) {
    return clustertest::entries_held_by(nats.url(2), veskhub::cluster::DIRECTORY_BUCKET, node);
  }

  NatsCluster nats{3};
  std::unique_ptr<RunningHub> alpha, beta;
  std::unique_ptr<HubClient> alice, bob;
};

TEST_F(ClusterFaults, ANatsServerKilledDuringTrafficCostsOnlyWhatIsCounted) {
  ASSERT_NO_FATAL_FAILURE(two_nodes(1));  // beta learns the other members from the cluster
  // Probes that the directory caught up with too late were dropped as
  // for nobody at alpha: only what follows counts.
  int sent = 0, received = 0;

  // A frame every 2 ms; beta's server goes down a third of the way in.
  std::thread reader([&] {
    for (Bytes m; !(m = bob->read_message(3000)).empty();) received += m != f(B, A, "probe");
  });
  const int N = 1500;
  for (int i = 0; i < N; ++i) {
    if (i == N / 3) nats.kill(1);
    ASSERT_TRUE(alice->send(f(B, A, "n" + std::to_string(i))));
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last frame that arrives shows every gap before it.
  EXPECT_TRUE(beta->logged("cluster: lost the NATS server"));
  EXPECT_TRUE(beta->logged("cluster: reconnected to"));
  reader.join();
  int before = sent;
  ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "last"), &sent));
  ++received;
  uint64_t lost = lost_on_the_way(*beta);
  EXPECT_EQ(received + static_cast<int>(lost), sent)
      << "lost " << lost << ", last tries " << sent - before;
  EXPECT_LT(lost, static_cast<uint64_t>(N / 2));  // the nodes carried on
}

TEST_F(ClusterFaults, AKilledNodesEndpointsAreDroppedWithinSeconds) {
  ASSERT_NO_FATAL_FAILURE(two_nodes(1, {"-v"}));
  ASSERT_TRUE(alpha->logged("\"beta\" is up"));

  std::string beta_id = node_id_of(*beta);
  ASSERT_EQ(entries_of(beta_id), 2);  // bob's name and ID

  EXPECT_EQ(beta->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(bob->closed_by_hub());  // its bridge sees the connection end
  ASSERT_TRUE(alpha->logged("\"beta\" silent", 15000));
  ASSERT_TRUE(alice->send(f(B, A, "into the void")));
  EXPECT_TRUE(alpha->logged("no endpoint holds 0B0B0B0B0B"));
  // Nor do they stay in the bucket.
  EXPECT_TRUE(alpha->logged("cleared 2 of 2 directory entries of silent node " + beta_id));
  EXPECT_EQ(entries_of(beta_id), 0);

  // The bridge's service starts it again, on the node that is up.
  auto bob_again = bridge(*alpha, "bob", B);
  ASSERT_TRUE(alice->send(f(B, A, "found")));
  EXPECT_EQ(bob_again->read_message(), f(B, A, "found"));
}

TEST_F(ClusterFaults, ANodeStoppedPastItsSilenceComesBackWithItsEndpoints) {
  ASSERT_NO_FATAL_FAILURE(two_nodes(1));
  std::string alpha_id = node_id_of(*alpha), beta_id = node_id_of(*beta);

  // Stopped, beta is silent; its entries are cleared while bob's
  // connection to it stays open.
  beta->process().signal(SIGSTOP);
  bool cleared = alpha->logged("cleared 2 of 2 directory entries of silent node " + beta_id, 30000);
  int left = entries_of(beta_id);
  beta->process().signal(SIGCONT);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(left, 0);

  // Going on, beta writes bob's name and ID again, and alice reaches bob.
  EXPECT_TRUE(beta->logged("cleared this node's directory entries", 30000));
  EXPECT_TRUE(reaches(*alice, *bob, f(B, A, "back"), nullptr, 300));
  EXPECT_EQ(entries_of(beta_id), 2);
  EXPECT_EQ(entries_of(alpha_id), 2);  // whatever beta saw of alpha meanwhile
}

TEST_F(ClusterFaults, WithoutAMajorityRoutingGoesOnAndClaimsWaitForTheBucket) {
  ASSERT_NO_FATAL_FAILURE(two_nodes(0));
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));

  nats.kill(1);
  nats.kill(2);
  // What the nodes know, they route.
  ASSERT_TRUE(alice->send(f(B, A, "still here")));
  Bytes m;
  do m = bob->read_message();
  while (!m.empty() && m == f(B, A, "probe"));
  EXPECT_EQ(m, f(B, A, "still here"));
  // A new calculator waits for the bucket.
  auto carol = bridge(*beta, "carol", C);
  EXPECT_TRUE(beta->logged("cluster: directory unavailable", 30000));

  std::string err;
  ASSERT_TRUE(nats.restart(1, &err)) << err;
  EXPECT_TRUE(beta->logged("cluster: directory available again", 60000));
  EXPECT_TRUE(reaches(*alice, *carol, f(C, A, "probe"), nullptr, 300));
}

}  // namespace
