// The calculator check after a minute without activity. With libfaketime
// the bridge's clocks run 30 times faster and a minute passes in two
// seconds; without it the tests wait the real minutes.
#include <unistd.h>

#include <cstring>

#include "direct_fixture.h"

namespace vesktest {
namespace {

using vesksim::calc_frame;

constexpr const char* kMayHaveStopped = "Direct USB device may have stopped responding...\n";
constexpr const char* kStillConnected = "Direct USB device still connected.\n";

bool sped_up() { return std::strlen(VESK_FAKETIME_LIB) > 0; }
/// Real milliseconds for `minutes` of the bridge's time, with room to spare.
int minutes(double n) { return static_cast<int>(n * 60000 / (sped_up() ? 30 : 1)) + kWait; }

class Watchdog : public DirectFixture {
 protected:
  void connect_sped_up(std::vector<std::string> args = {}) {
    std::string err;
    ASSERT_TRUE(calc.plug(&err)) << err;
    std::vector<std::string> env;
    if (sped_up()) env = {std::string("LD_PRELOAD=") + VESK_FAKETIME_LIB, "FAKETIME=+0 x30"};
    start(std::move(args), env);
    expect_join();
    ASSERT_TRUE(err_has("Direct USB connection created successfully.\n", minutes(0)));
  }
};

// An idle calculator is asked for its status once a minute, with the
// standard GET_STATUS request, and the run goes on.
TEST_F(Watchdog, IdleCalculatorIsCheckedAndStays) {
  connect_sped_up();
  ASSERT_TRUE(err_has(std::string(kMayHaveStopped) + kStillConnected, minutes(1.5)))
      << client->err();
  ASSERT_TRUE(vesksim::SimUsbDevice::wait_until(
      [&] { return occurrences(client->err(), kStillConnected) >= 2; }, minutes(1.5)));
  EXPECT_GE(calc.status_requests(), 2);
  for (const auto& s : calc.device().control_log()) {
    EXPECT_EQ(s.request_type, 0x80);
    EXPECT_EQ(s.request, 0);
    EXPECT_EQ(s.value, 0);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.length, 2);
  }
  calc.send(calc_frame(kPeer, kCalc, hex("01")));
  expect_at_hub(frame_message('f', idbytes(kPeer), idbytes(kCalc), hex("01")), true);
}

// Traffic restarts the clock, frames from the calculator and sends to it
// alike: a calculator that talks, or is talked to, is never checked.
TEST_F(Watchdog, ActivityPutsTheCheckOff) {
  connect_sped_up();
  const auto quarter_minute = static_cast<useconds_t>(minutes(0.25) - kWait) * 1000;
  for (uint8_t i = 0; i < 5; ++i) {
    usleep(quarter_minute);
    calc.send(calc_frame(kPeer, kCalc, {i}));
    expect_at_hub(frame_message('f', idbytes(kPeer), idbytes(kCalc), {i}), i == 0);
  }
  for (uint8_t i = 0; i < 5; ++i) {
    usleep(quarter_minute);
    Bytes m = frame_message('f', idbytes(kCalc), idbytes(kPeer), {i});
    hub.send(m);
    EXPECT_EQ(at_calculator(), on_the_cable(m));
  }
  EXPECT_EQ(client->err().find(kMayHaveStopped), std::string::npos) << client->err();
  EXPECT_EQ(calc.status_requests(), 0);
}

// A failed status request is reported; the calculator stays connected,
// and only a failed read or send would drop it.
TEST_F(Watchdog, FailedCheckKeepsTheCalculator) {
  calc.fail_status(EPIPE);
  connect_sped_up();
  ASSERT_TRUE(err_has(
      std::string(kMayHaveStopped) + "Direct USB device stopped responding: status code -32!\n",
      minutes(1.5)))
      << client->err();
  calc.send(calc_frame(kPeer, kCalc, hex("02")));
  expect_at_hub(frame_message('f', idbytes(kPeer), idbytes(kCalc), hex("02")), true);
  EXPECT_EQ(client->err().find("disconnected"), std::string::npos);
}

TEST_F(Watchdog, FailedCheckWithRetryOffEndsTheRun) {
  calc.fail_status(EIO);
  connect_sped_up({"-r"});
  EXPECT_EQ(exit_status(minutes(1.5)), 255);
  EXPECT_NE(client->err().find(std::string(kMayHaveStopped) +
                               "Direct USB device stopped responding: status code -5!\n"),
            std::string::npos)
      << client->err();
}

// While the calculator is away the check says so once a minute.
TEST_F(Watchdog, MissingCalculatorIsReportedEachMinute) {
  connect_sped_up();
  calc.unplug();
  ASSERT_TRUE(err_has("Direct USB device disconnected!\n", minutes(0)));
  const std::string line = std::string(kMayHaveStopped) +
                           "Direct USB device disconnected unexpectedly. Check cable and "
                           "calculator.\n";
  ASSERT_TRUE(vesksim::SimUsbDevice::wait_until(
      [&] { return occurrences(client->err(), line) >= 2; }, minutes(2.5)))
      << client->err();
  EXPECT_EQ(calc.status_requests(), 0);
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  ASSERT_TRUE(err_has("Calculator successfully reconnected.\n", minutes(0)));
}

}  // namespace
}  // namespace vesktest
