// The cable pulled and plugged back in while the bridge runs.
#include "direct_fixture.h"

namespace vesktest {
namespace {

using vesksim::calc_frame;
using vesksim::UsbOp;

Bytes numbered(uint8_t n) { return frame_message('f', idbytes(kCalc), idbytes(kPeer), {n}); }

enum class PullDuring { Send, Read };

void PrintTo(PullDuring p, std::ostream* os) { *os << (p == PullDuring::Send ? "send" : "read"); }

const char* loss_line(PullDuring when) {
  return when == PullDuring::Send ? "Error: Failed to send Direct USB frame\n"
                                  : "Direct USB device disconnected!\n";
}

class CablePulled : public DirectFixture, public ::testing::WithParamInterface<PullDuring> {
 protected:
  /// Pulls the cable while the bridge waits on the calculator: in a write
  /// that the calculator does not take, or in its poll for a frame.
  void pull() {
    if (GetParam() == PullDuring::Send) {
      calc.device().hold_out(true);
      hub.send(numbered(1));
      ASSERT_TRUE(vesksim::SimUsbDevice::wait_until(
          [&] { return calc.device().out_in_flight() == 1; }, kWait));
    } else {
      ASSERT_TRUE(vesksim::SimUsbDevice::wait_until(
          [&] { return calc.device().in_in_flight() == 1; }, kWait));
    }
    calc.unplug();
    calc.device().hold_out(false);
  }
};

// Everything the hub sent while the cable was out reaches the calculator
// once it is back, in order, the message whose send failed first of all;
// and the calculator's own frames flow again.
TEST_P(CablePulled, NothingIsLostOrReordered) {
  connect();
  hub.send(numbered(0));
  EXPECT_EQ(at_calculator(), on_the_cable(numbered(0)));

  pull();
  ASSERT_TRUE(err_has(loss_line(GetParam()))) << client->err();
  if (GetParam() == PullDuring::Read) hub.send(numbered(1));
  hub.send(numbered(2));
  hub.send(numbered(3));
  EXPECT_TRUE(calc.device().take_out(vesksim::kTiOutEndpoint).empty());

  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  ASSERT_TRUE(err_has("Calculator successfully reconnected.\n")) << client->err();
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(at_calculator(), on_the_cable(numbered(n)));
  EXPECT_TRUE(at_calculator(300).empty());

  calc.send(calc_frame(kPeer, kCalc, hex("77")));
  expect_at_hub(frame_message('f', idbytes(kPeer), idbytes(kCalc), hex("77")), true);
  EXPECT_EQ(occurrences(client->err(), loss_line(GetParam())), 1);
}

// With -r the first loss ends the run; cleanupall says "Nulling device."
// once more after the loss's own.
TEST_P(CablePulled, RetryOffEndsTheRun) {
  connect({"-r", "-v"});
  pull();
  EXPECT_EQ(exit_status(), 255);
  std::string err = client->err();
  EXPECT_NE(err.find(std::string(loss_line(GetParam())) + "Nulling device.\n"), std::string::npos)
      << err;
  EXPECT_EQ(occurrences(err, "Nulling device.\n"), 2) << err;
  EXPECT_EQ(err.find("Calculator disconnected or unavailable."), std::string::npos);
  EXPECT_TRUE(hub.peer_closed());
}

INSTANTIATE_TEST_SUITE_P(Direct, CablePulled, ::testing::Values(PullDuring::Send, PullDuring::Read),
                         [](const auto& info) {
                           return info.param == PullDuring::Send ? "DuringSend" : "DuringRead";
                         });

}  // namespace
}  // namespace vesktest

namespace vesksim {
void PrintTo(UsbOp op, std::ostream* os) {
  *os << (op == UsbOp::ClaimInterface ? "claim" : "configure");
}
}  // namespace vesksim

namespace vesktest {
namespace {

class ReconnectFails : public DirectFixture, public ::testing::WithParamInterface<UsbOp> {};

// A calculator that comes back but cannot be configured or claimed for a
// while: every attempt's handle is closed again, so that once it works the
// bridge holds exactly one.
TEST_P(ReconnectFails, HandlesDoNotPileUp) {
  connect();
  calc.unplug();
  ASSERT_TRUE(err_has("Direct USB device disconnected!\n"));
  constexpr int kFailures = 4;
  calc.device().fail_next(GetParam(), EBUSY, kFailures);
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  ASSERT_TRUE(err_has("Calculator successfully reconnected.\n")) << client->err();
  EXPECT_EQ(calc.device().count(GetParam()), kFailures + 2);
  EXPECT_TRUE(
      vesksim::SimUsbDevice::wait_until([&] { return calc.device().open_handles() == 1; }, kWait))
      << calc.device().open_handles() << " handles open";
  hub.send(numbered(5));
  EXPECT_EQ(at_calculator(), on_the_cable(numbered(5)));
}

INSTANTIATE_TEST_SUITE_P(Direct, ReconnectFails,
                         ::testing::Values(UsbOp::SetConfiguration, UsbOp::ClaimInterface),
                         [](const auto& info) {
                           return info.param == UsbOp::ClaimInterface ? "Claim" : "Configure";
                         });

}  // namespace
}  // namespace vesktest
