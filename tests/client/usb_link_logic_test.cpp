// The USB links' logic in-process, on a scripted calculator or HID bridge
// and a clock that moves only when told: a calculator lost and found again
// with nothing lost, and the minute-long watchdogs to the millisecond.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directlink.h"
#include "hidlink.h"
#include "link_fakes.h"
#include "scripted_hub.h"

namespace vesktest {
namespace {

using veskclient::DirectLink;
using veskclient::HidLink;

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kB = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

// Addressed to kA from kB with a single data byte, so message('1') is the same bytes each time it
// is built; a test can hand it over twice and still compare it with what arrived.
HubMessage message(uint8_t data) { return frame_message('f', kA, kB, {data}); }

/// The calculator's view of a hub message: recipient, sender, length, data.
Bytes at_calculator(const HubMessage& m) { return Bytes(m.begin() + 5, m.end() - 1); }

/// A direct link on a scripted calculator and the fake clock, opened as at
/// start-up.
struct Plugged {
  // Member order matters: the clock must exist before the calculator takes its address, and calc
  // must copy the raw pointer before the constructor moves owned into link. From then on owned is
  // null, and calc is usable only while the link keeps the calculator.
  FakeClock clock;
  std::unique_ptr<FakeCalculator> owned = std::make_unique<FakeCalculator>(&clock);
  FakeCalculator* calc = owned.get();
  DirectLink link;
  explicit Plugged(int persist) : link(std::move(owned), persist, clock) {}
};

TEST(DirectLinkLogic, LostCalculatorKeepsTheMessageAndTakesItWhenBack) {
  Plugged p(1);
  ASSERT_EQ(p.link.startup_open(), 0);
  TextQueue text;
  bool done = false;

  // The capture runs until the calculator is back, so the two lines expected at the end are the
  // whole output: the failed attempt in between must print nothing.
  testing::internal::CaptureStderr();
  p.calc->plugged = false;
  EXPECT_EQ(p.link.deliver(message('1'), &text, &done), Result::ok);
  EXPECT_FALSE(done) << "kept at the front of the queue";
  EXPECT_FALSE(p.link.ready_to_deliver());

  // Attempts to find it again, four a second, none before its time.
  const int opens = p.calc->opens;
  // No time has passed since the loss, so this call must return ok without trying to open
  // anything.
  EXPECT_EQ(p.link.reconnect(), Result::ok);
  EXPECT_EQ(p.calc->opens, opens);
  p.clock.advance_ms(veskclient::RECONNECT_INTERVAL_MS);
  EXPECT_EQ(p.link.reconnect(), Result::ok);
  EXPECT_EQ(p.calc->opens, opens + 1);
  EXPECT_FALSE(p.link.ready_to_deliver());

  p.calc->plugged = true;
  p.clock.advance_ms(veskclient::RECONNECT_INTERVAL_MS);
  EXPECT_EQ(p.link.reconnect(), Result::ok);
  ASSERT_TRUE(p.link.ready_to_deliver());
  // With done left false the message still belongs to the caller, which hands it over again. A
  // single entry in received then shows that the failed try left no copy behind.
  EXPECT_EQ(p.link.deliver(message('1'), &text, &done), Result::ok);
  EXPECT_TRUE(done);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Failed to send Direct USB frame\n"
            "Calculator successfully reconnected.\n");
  ASSERT_EQ(p.calc->received.size(), 1u);
  EXPECT_EQ(p.calc->received[0], at_calculator(message('1')));
}

TEST(DirectLinkLogic, WithoutRetryALostCalculatorEndsTheRun) {
  // With persist 0 the loss that the test above survives becomes end_run, here noticed while
  // reading instead of sending.
  Plugged p(0);
  ASSERT_EQ(p.link.startup_open(), 0);
  TextQueue text;
  bool appended = true;
  testing::internal::CaptureStderr();
  p.calc->plugged = false;
  EXPECT_EQ(p.link.poll_inbound(&text, &appended), Result::end_run);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Direct USB device disconnected!\n");
}

/// The direct link's check after a quiet minute: what it says and whether
/// the run goes on, by the check's answer and -r.
TEST(DirectLinkLogic, QuietMinuteChecksTheCalculator) {
  // "fails" and "fails, -r" differ in persist alone: the same status and the same text, but with 0
  // the run ends.
  struct Case {
    const char* name;
    bool plugged;
    int status;
    int persist;
    std::string err;
    Result result;
  } cases[] = {
      {"answers", true, 0, 1,
       "Direct USB device may have stopped responding...\nDirect USB device still connected.\n",
       Result::ok},
      {"fails", true, -110, 1,
       "Direct USB device may have stopped responding...\n"
       "Direct USB device stopped responding: status code -110!\n",
       Result::ok},
      {"fails, -r", true, -110, 0,
       "Direct USB device may have stopped responding...\n"
       "Direct USB device stopped responding: status code -110!\n",
       Result::end_run},
      {"gone", false, 0, 1,
       "Direct USB device may have stopped responding...\n"
       "Direct USB device disconnected unexpectedly. Check cable and calculator.\n",
       Result::ok},
  };
  for (const Case& c : cases) {
    Plugged p(c.persist);
    ASSERT_EQ(p.link.startup_open(), 0);
    p.calc->status = c.status;
    // Closed only after start-up has succeeded, so the loss first shows at the check itself.
    if (!c.plugged) p.calc->close();

    testing::internal::CaptureStderr();
    // 59999 ms must stay silent and the one further millisecond below makes 60000, which pins the
    // limit exactly.
    p.clock.advance_ms(59999);
    EXPECT_EQ(p.link.watchdog(), Result::ok) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name << ": before the minute";

    testing::internal::CaptureStderr();
    p.clock.advance_ms(1);
    EXPECT_EQ(p.link.watchdog(), c.result) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    // A run that has ended has no next check to time.
    if (c.result != Result::ok) continue;

    // The check restarts the clock: the next one is a minute later.
    testing::internal::CaptureStderr();
    p.clock.advance_ms(59999);
    EXPECT_EQ(p.link.watchdog(), Result::ok) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name << ": after the check";
  }
}

TEST(DirectLinkLogic, InboundFrameRestartsTheMinute) {
  Plugged p(1);
  ASSERT_EQ(p.link.startup_open(), 0);
  p.clock.advance_ms(59000);
  // Recipient kB, sender kA, the length in two bytes with the low one first (1, 0 is 1), then the
  // one data byte 0x41.
  p.calc->to_host.push_back({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 1, 2, 3, 4, 5, 1, 0, 0x41});
  TextQueue text;
  bool appended = false;
  ASSERT_EQ(p.link.poll_inbound(&text, &appended), Result::ok);
  EXPECT_TRUE(appended);
  // 118000 ms since the link was opened but only 59000 since the frame: the watchdog would speak
  // here if the frame had not restarted the minute.
  p.clock.advance_ms(59000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(p.link.watchdog(), Result::ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HidLinkLogic, SilentBridgeEndsTheRunAfterAMinute) {
  FakeClock clock;
  auto owned = std::make_unique<FakeHidBridge>();
  FakeHidBridge* hid = owned.get();
  HidLink link(std::move(owned), clock);

  // A status read restarts the minute.
  clock.advance_ms(30000);
  // Answered at 30000 ms, which moves the end of the minute to 90000. The unanswered read below
  // must not move it again: 89999 is still quiet, 90000 ends the run.
  EXPECT_TRUE(link.ready_to_deliver());
  hid->answering = false;
  EXPECT_FALSE(link.ready_to_deliver());

  testing::internal::CaptureStderr();
  clock.advance_ms(59999);
  EXPECT_EQ(link.watchdog(), Result::ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  clock.advance_ms(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(link.watchdog(), Result::end_run);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "USB HID bridge stopped responding!\n");
}

TEST(HidLinkLogic, UnacknowledgedReportEndsTheRunAMinuteAfterTheLastAnswer) {
  FakeClock clock;
  auto owned = std::make_unique<FakeHidBridge>();
  // Taken before the move below, because the test goes on steering the bridge after the link owns
  // it.
  FakeHidBridge* hid = owned.get();
  HidLink link(std::move(owned), clock);
  ASSERT_TRUE(link.ready_to_deliver());
  const int64_t last_answer = clock.now_us();
  hid->answering = false;

  TextQueue text;
  bool done = false;
  testing::internal::CaptureStderr();
  // The test does not advance the clock around this call, so the whole minute has to pass inside
  // deliver(), which returns only once it has given up.
  EXPECT_EQ(link.deliver(message('1'), &text, &done), Result::end_run);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "USB HID bridge stopped responding!\n");
  // Whole milliseconds, rounded down: the two bounds below together accept only 60000, that is
  // 60000000 to 60000999 microseconds.
  const int64_t waited_ms = (clock.now_us() - last_answer) / 1000;
  EXPECT_GE(waited_ms, 60000);
  EXPECT_LT(waited_ms, 60001);
  // Shows that a report did go out, so the wait was for its acknowledgement.
  EXPECT_GE(hid->setreports, 1);
}

}  // namespace
}  // namespace vesktest
