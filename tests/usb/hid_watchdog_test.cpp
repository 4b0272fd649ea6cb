// The minute after which a bridge that has not answered counts as dead.
// Under libfaketime the bridge's clocks, the monotonic one included, run
// 30 times faster and a minute passes in two seconds; without it the
// tests wait the real minutes.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "hid_fixture.h"

namespace vesktest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStopped = "USB HID bridge stopped responding!\n";

int rate() { return std::strlen(VESK_FAKETIME_LIB) > 0 ? 30 : 1; }
/// Real milliseconds for `n` minutes of the bridge's time.
int real_ms(double n) { return static_cast<int>(n * 60000 / rate()); }

class HidWatchdog : public HidFixture {
 protected:
  void connect_sped_up() {
    std::vector<std::string> env;
    if (rate() > 1) env = {std::string("LD_PRELOAD=") + VESK_FAKETIME_LIB, "FAKETIME=+0 x30"};
    started_ = Clock::now();
    connect({}, env);
  }

  /// The bridge's minutes since it was started, at most.
  double minutes_since_start() const {
    return std::chrono::duration<double>(Clock::now() - started_).count() * rate() / 60;
  }

  /// Waits for the end of the run, and checks on the way, while the clock
  /// allows the claim, that it did not end before a minute.
  void expect_dead_after_a_minute(const std::function<void()>& meanwhile = [] {}) {
    while (minutes_since_start() < 0.5) {
      meanwhile();
      usleep(static_cast<useconds_t>(real_ms(0.05)) * 1000);
    }
    int status = client->wait(0);
    if (minutes_since_start() < 0.9) {
      EXPECT_EQ(status, -1) << "ended before a minute:\n" << client->err();
    }
    auto give_up = Clock::now() + std::chrono::milliseconds(real_ms(1) + kHidWait);
    while ((status = client->wait(real_ms(0.05))) == -1 && Clock::now() < give_up) meanwhile();
    EXPECT_EQ(status, 255);
    EXPECT_EQ(client->err(), kStopped);
    EXPECT_TRUE(hub.peer_closed(kHidWait));
  }

  Clock::time_point started_;
};

// No traffic either way: the status reads of the inbound poll do not count
// as activity, so an idle bridge is declared dead after a minute.
TEST_F(HidWatchdog, IdleBridgeEndsTheRun) {
  connect_sped_up();
  expect_dead_after_a_minute();
  EXPECT_GT(bridge.status_reads(), 0);
}

// A bridge that takes the report but never names its number gets it again
// and again, and the minute runs from the status read before the first
// send: the resends do not put it off.
TEST_F(HidWatchdog, UnacknowledgedReportEndsTheRun) {
  bridge.never_ack(true);
  connect_sped_up();
  Bytes m = hub_frame('f', kLocal, kRemote, hex("01"));
  hub.send(m);
  expect_dead_after_a_minute();
  std::vector<vesksim::ReportReceipt> r = bridge.receipts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, report_for(m, 0));
  EXPECT_GT(r[0].times, 1);
}

// Every control request fails, as on a bridge whose firmware hangs.
TEST_F(HidWatchdog, SilentBridgeEndsTheRun) {
  connect_sped_up();
  bridge.stop_answering(ETIMEDOUT);
  hub.send(hub_frame('f', kLocal, kRemote, hex("01")));
  expect_dead_after_a_minute();
  EXPECT_TRUE(bridge.receipts().empty());
}

// Reports that are dropped are no sign of life either.
TEST_F(HidWatchdog, DroppedReportsDoNotCount) {
  connect_sped_up();
  Bytes unmarked(299, 0x11);
  expect_dead_after_a_minute([&] {
    if (bridge.unread() == 0) bridge.queue_report(unmarked);
  });
  EXPECT_EQ(hub.read_message(0), Bytes());
}

// Frames up and deliveries down each restart the clock: a bridge with
// traffic every 20 seconds lives on; once the traffic stops, it has a
// minute left.
TEST_F(HidWatchdog, TrafficKeepsTheBridgeAlive) {
  connect_sped_up();
  const auto third = static_cast<useconds_t>(real_ms(1.0 / 3)) * 1000;
  for (uint8_t i = 0; i < 5; ++i) {
    usleep(third);
    bridge.send(calc_says(kLocal, kRemote, {i}));
    expect_at_hub(hub_frame('f', kRemote, kLocal, {i}), i == 0);
  }
  for (uint8_t i = 0; i < 5; ++i) {
    usleep(third);
    hub.send(hub_frame('f', kLocal, kRemote, {i}));
    vesksim::SimFrame f;
    ASSERT_TRUE(bridge.receive(&f, kHidWait)) << client->err();
    EXPECT_EQ(f.data, Bytes{i});
  }
  EXPECT_EQ(client->wait(0), -1) << client->err();
  EXPECT_EQ(client->err(), "");
  started_ = Clock::now();
  expect_dead_after_a_minute();
}

}  // namespace
}  // namespace vesktest
