// The whole system as a user runs it: the real veskhub, real veskclient
// bridges, each on a pseudo-terminal played by the simulated Arduino; the
// hub alone or as two nodes of a cluster.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "arduino_thread.h"
#include "nats_cluster.h"
#include "process.h"
#include "scripted_hub.h"
#include "simframe.h"

using namespace vesksim;
using vesktest::ChildProcess;
using vesktest::command_for;

namespace {

Frame frame(const Bytes& from, const Bytes& to, const std::string& text) {
  return Frame{from, to, Bytes(text.begin(), text.end())};
}

Bytes body(const Frame& f) {
  Bytes b = {0xFF, 0x89};
  b.insert(b.end(), f.recipient.begin(), f.recipient.end());
  b.insert(b.end(), f.sender.begin(), f.sender.end());
  b.push_back(static_cast<uint8_t>(f.data.size()));
  b.push_back(0);
  b.insert(b.end(), f.data.begin(), f.data.end());
  b.push_back('*');
  return b;
}

const Bytes kAlice = {0xA1, 0, 0, 0, 1}, kBob = {0xB0, 0, 0, 0, 2}, kCarol = {0xCA, 0, 0, 0, 3};
const Bytes kAll(5, 0);

/// The system on one hub, or on two hub nodes of a cluster over three NATS
/// servers (the parameter), with desk1 on the first node and desk2 on the
/// second.
class SystemTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string err;
    if (GetParam()) {
      nats_ = std::make_unique<vesktest::NatsCluster>(3);
      ASSERT_TRUE(nats_->start(&err)) << err;
    }
    for (int i = 0; i < (nats_ ? 2 : 1); ++i) {
      ports_.push_back(std::to_string(vesktest::free_tcp_port()));
      std::vector<std::string> args = {"-l", "127.0.0.1", "-p", ports_[i]};
      if (nats_)
        args.insert(args.end(), {"--nats", nats_->url(i), "--node", i ? "hub-b" : "hub-a"});
      hubs_.push_back(std::make_unique<ChildProcess>(command_for(VESK_HUB_PATH, args)));
      ASSERT_TRUE(hubs_[i]->wait_for_err("listening", 20000)) << hubs_[i]->err();
      if (nats_) {
        ASSERT_TRUE(hubs_[i]->wait_for_err("cluster: directory ready", 30000));
      }
    }
  }

  void TearDown() override {
    if (HasFailure())
      for (auto& h : hubs_) std::cerr << "--- hub:\n" << h->err();
  }

  /// Starts a bridge named `name` on `arduino` at hub node `node` (the only
  /// hub when there is one), and waits for its join.
  std::unique_ptr<ChildProcess> bridge(const std::string& name, ArduinoThread* arduino,
                                       size_t node) {
    ChildProcess& hub = *hubs_[node % hubs_.size()];
    auto p = std::make_unique<ChildProcess>(
        command_for(VESK_CLIENT_PATH, {"-n", "club", "-l", name, "-c", arduino->port(), "-s",
                                       "127.0.0.1", "-p", ports_[node % hubs_.size()]}));
    EXPECT_TRUE(hub.wait_for_err("\"club\"/\"" + name + "\"", 20000)) << p->err();
    return p;
  }

  /// Waits until the hubs have logged `n` joins in all.
  bool joins(int n) {
    for (int i = 0; i < 2000; ++i) {
      int count = 0;
      for (auto& h : hubs_) {
        std::string err = h->err();
        for (size_t at = 0; (at = err.find("join ", at)) != std::string::npos; ++at) ++count;
      }
      if (count >= n) return true;
      usleep(10000);
    }
    return false;
  }

  /// desk1 and desk2, joined.
  void two_bridges() {
    std::string err;
    ASSERT_TRUE(desk1.start(&err)) << err;
    ASSERT_TRUE(desk2.start(&err)) << err;
    b1 = bridge("desk1", &desk1, 0);
    b2 = bridge("desk2", &desk2, 1);
    ASSERT_TRUE(joins(2));
  }

  std::unique_ptr<vesktest::NatsCluster> nats_;
  std::vector<std::string> ports_;
  std::vector<std::unique_ptr<ChildProcess>> hubs_;
  ArduinoThread desk1, desk2;
  std::unique_ptr<ChildProcess> b1, b2;
};

TEST_P(SystemTest, FramesAndBroadcastsCrossBetweenBridges) {
  ASSERT_NO_FATAL_FAILURE(two_bridges());

  // Carol (behind desk2) speaks first, so the hub knows where she is.
  Frame hello = frame(kCarol, kAll, "hello");
  desk2.write_frame(hello);
  ASSERT_TRUE(desk1.wait_for_deliveries(1, 20000));
  EXPECT_EQ(desk1.deliveries()[0].body, body(hello));

  Frame to_carol = frame(kAlice, kCarol, "for carol");
  Frame news = frame(kBob, kAll, "news");
  desk1.write_frame(to_carol);
  desk1.write_frame(news);
  ASSERT_TRUE(desk2.wait_for_deliveries(2, 20000));
  auto got = desk2.deliveries();
  EXPECT_EQ(got[0].body, body(to_carol));
  EXPECT_EQ(got[1].body, body(news));

  // Nothing comes back to the bridge that sent it.
  usleep(300000);
  EXPECT_EQ(desk1.deliveries().size(), 1u);
  EXPECT_EQ(desk2.deliveries().size(), 2u);
  EXPECT_TRUE(desk1.protocol_errors().empty());
  EXPECT_TRUE(desk2.protocol_errors().empty());
}

TEST_P(SystemTest, ARestartedBridgeTakesItsPlace) {
  ASSERT_NO_FATAL_FAILURE(two_bridges());

  // desk2 goes away without a word (killed) and comes back at once under
  // the same name, on the other node of a cluster; frames for its
  // calculator reach the new connection.
  b2->signal(SIGKILL);
  b2->wait(10000);
  auto again = bridge("desk2", &desk2, 2);
  ASSERT_TRUE(joins(3));
  Frame hello = frame(kCarol, kAll, "back");
  desk2.write_frame(hello);
  ASSERT_TRUE(desk1.wait_for_deliveries(1, 20000));
  Frame reply = frame(kAlice, kCarol, "welcome back");
  desk1.write_frame(reply);
  ASSERT_TRUE(desk2.wait_for_deliveries(1, 20000));
  EXPECT_EQ(desk2.deliveries()[0].body, body(reply));
}

INSTANTIATE_TEST_SUITE_P(Hubs, SystemTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "TwoClusterNodes" : "OneHub";
                         });

TEST(Demo, RunsCleanly) {
  // One hub, and two hub nodes on three NATS servers with the bridges spread.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "1", "--cluster"}}) {
    ChildProcess demo(command_for(VESK_DEMO_PATH, args));
    int status = demo.wait(120000);
    EXPECT_EQ(status, 0) << demo.out() << demo.err();
    EXPECT_NE(demo.out().find("Every frame reached exactly its recipients."), std::string::npos)
        << demo.out();
  }
}

}  // namespace
