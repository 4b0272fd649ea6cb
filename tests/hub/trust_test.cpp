// What one hostile client can and cannot do to the bridges beside it, on
// the real veskhub over TCP. Two loopback addresses play two peers:
// 127.0.0.1 the honest bridges, 127.0.0.2 the other one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub_client.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B");
const char* const OTHER = "127.0.0.2";

Bytes f(const Bytes& to, const Bytes& from, std::string text) {
  return frame_message('f', to, from, Bytes(text.begin(), text.end()));
}
Bytes cat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::unique_ptr<HubClient> bridge(RunningHub& hub, const std::string& name, const Bytes& id,
                                  const char* source = "127.0.0.1") {
  auto c = std::make_unique<HubClient>(hub.port(), 0, source);
  EXPECT_TRUE(c->send(cat({join_message("lab", name), calcid_message(id)})));
  EXPECT_TRUE(hub.logged("join \"lab\"/\"" + name + "\""));
  return c;
}

TEST(Trust, AStolenIdGoesBackWithItsOwnersNextFrameAndWhenTheThiefLeaves) {
  RunningHub hub;
  auto alice = bridge(hub, "alice", A);
  auto bob = bridge(hub, "bob", B);
  auto thief = bridge(hub, "mallory", A, OTHER);
  EXPECT_TRUE(
      hub.logged("calculator 0A0A0A0A0A in hub \"lab\" moved from \"alice\" to \"mallory\""));
  ASSERT_TRUE(bob->send(f(A, B, "stolen")));
  EXPECT_EQ(thief->read_message(), f(A, B, "stolen"));

  // The owner's bridge announced A once and never again; its next frame
  // from A is enough.
  ASSERT_TRUE(alice->send(f(B, A, "mine")));
  EXPECT_EQ(bob->read_message(), f(B, A, "mine"));
  ASSERT_TRUE(bob->send(f(A, B, "back")));
  EXPECT_EQ(alice->read_message(), f(A, B, "back"));

  // Stolen again, and the thief leaves with it: it returns to its owner.
  ASSERT_TRUE(thief->send(calcid_message(A)));
  EXPECT_TRUE(hub.logged("moved from \"alice\" to \"mallory\"", 10000));
  thief.reset();
  EXPECT_TRUE(hub.logged("calculator 0A0A0A0A0A in hub \"lab\" returns to \"alice\""));
  ASSERT_TRUE(bob->send(f(A, B, "home")));
  EXPECT_EQ(alice->read_message(), f(A, B, "home"));
}

TEST(Trust, AJoinUnderALiveNameFromAnotherAddressIsRefused) {
  RunningHub hub;
  auto alice = bridge(hub, "alice", A);
  auto bob = bridge(hub, "bob", B);
  HubClient taker(hub.port(), 0, OTHER);
  ASSERT_TRUE(taker.send(join_message("lab", "alice")));
  EXPECT_TRUE(taker.closed_by_hub());
  EXPECT_TRUE(hub.logged("refused 127.0.0.2:"));
  EXPECT_TRUE(hub.logged(": \"lab\"/\"alice\" is in use from another address (127.0.0.1:"));
  ASSERT_TRUE(bob->send(f(A, B, "still yours")));
  EXPECT_EQ(alice->read_message(), f(A, B, "still yours"));
}

}  // namespace
