// The main loop's logic in-process: the order of the six phases, the
// frameindex gate on delivery, frame text taken in during a delivery going
// to the parser before the port's, and the bound on the pending queue. The
// hub is a socket pair; the link a FakeLink.
#include "bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "link_fakes.h"
#include "scripted_hub.h"

namespace vesktest {
namespace {

using veskclient::Bridge;
using veskclient::HubConnection;
using veskclient::MAX_PENDING_MESSAGES;
using Turns = std::vector<std::string>;

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kB = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const std::string kFromA = "|0102030405.0A0B0C0D0E,0100:41>\n";
const std::string kFromB = "|0A0B0C0D0E.0102030405,0100:42>\n";

class BridgeLoop : public testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    hub_side_.reset(sv[1]);
    hub_.adopt(UniqueFd(sv[0]));
  }

  /// One pass; false when it ended the run.
  bool pass() {
    bool busy = false;
    return bridge_.pass(&busy) == Result::ok;
  }

  void hub_sends(const Bytes& b) {
    ASSERT_EQ(send(hub_side_.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }

  /// What the bridge wrote to the hub so far.
  Bytes at_hub() {
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = recv(hub_side_.get(), buf, sizeof buf, 0)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }

  static Bytes upstream(const Bytes& sender, const Bytes& recipient, uint8_t data) {
    Bytes b = calcid_message(sender);
    Bytes f = frame_message('f', recipient, sender, {data});
    b.insert(b.end(), f.begin(), f.end());
    return b;
  }

  UniqueFd hub_side_;
  HubConnection hub_;
  FakeLink link_;
  Bridge bridge_{&hub_, &link_};
};

TEST_F(BridgeLoop, PhasesRunInOrder) {
  hub_sends(frame_message('f', kA, kB, {'x'}));
  link_.inbound = kFromA;
  ASSERT_TRUE(pass());
  EXPECT_EQ(link_.turns, (Turns{
                             "reconnect",
                             "ready",
                             "deliver f",
                             "poll",
                             "watchdog",
                             "read",
                         }));
  EXPECT_EQ(link_.delivered.size(), 1u);
  EXPECT_EQ(at_hub(), upstream(kA, kB, 0x41));
}

TEST_F(BridgeLoop, TextTakenInDuringDeliveryGoesBeforeThePort) {
  hub_sends(frame_message('f', kA, kB, {'x'}));
  link_.during_delivery = kFromA;
  link_.port = kFromB;
  ASSERT_TRUE(pass());
  Bytes expected = upstream(kA, kB, 0x41), second = upstream(kB, kA, 0x42);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(at_hub(), expected);
}

TEST_F(BridgeLoop, DeliveryWaitsUntilTheParserIsBetweenFrames) {
  link_.port = "|0102030405.0A0B";
  ASSERT_TRUE(pass());
  hub_sends(frame_message('f', kA, kB, {'x'}));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(link_.delivered.empty()) << "delivered in the middle of a frame";
  EXPECT_EQ(bridge_.sendbuf().size(), 1u);

  // The frame ends in this pass's feed, after its delivery phase.
  link_.port = "0C0D0E,0100:41>\n";
  ASSERT_TRUE(pass());
  EXPECT_TRUE(link_.delivered.empty());
  ASSERT_TRUE(pass());
  EXPECT_EQ(link_.delivered.size(), 1u);
  EXPECT_EQ(at_hub(), upstream(kA, kB, 0x41));
}

TEST_F(BridgeLoop, QueueForALinkThatTakesNothingIsBounded) {
  struct Case {
    size_t sent;
    size_t dropped;
  } cases[] = {{MAX_PENDING_MESSAGES, 0}, {MAX_PENDING_MESSAGES + 904, 904}};
  size_t dropped_before = 0;
  for (const Case& c : cases) {
    link_.ready = false;
    testing::internal::CaptureStderr();
    // Each message numbered in its data, so that the survivors show.
    for (size_t i = 0; i < c.sent; ++i) {
      hub_sends(
          frame_message('f', kA, kB, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
      if (i % 32 == 31) {
        ASSERT_TRUE(pass());  // one read takes 1023 bytes
      }
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pass());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge_.sendbuf().size(), std::min(c.sent, MAX_PENDING_MESSAGES));
    if (c.dropped == 0) {
      EXPECT_EQ(err, "") << "nothing is dropped below the bound";
    } else {
      // One line for the outage, however many are dropped.
      EXPECT_EQ(err,
                "Warning: 4096 messages from the hub wait for the local link; dropping the "
                "oldest (" +
                    std::to_string(dropped_before + 1) + " dropped so far)\n");
    }

    link_.ready = true;
    link_.delivered.clear();
    ASSERT_TRUE(pass());
    ASSERT_EQ(link_.delivered.size(), std::min(c.sent, MAX_PENDING_MESSAGES));
    // Data starts after header, marker, recipient, sender and length.
    const HubMessage& oldest = link_.delivered.front();
    EXPECT_EQ(oldest[17] << 8 | oldest[18], static_cast<int>(c.dropped)) << "the oldest went";
    dropped_before += c.dropped;
  }
}

}  // namespace
}  // namespace vesktest
