// How a run over the serial link ends, or does not, when the hub or the
// Arduino misbehaves.
#include <chrono>
#include <thread>

#include "serial_fixture.h"

namespace vesktest {
namespace {

using Clock = std::chrono::steady_clock;
using vesksim::AckMode;

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kR = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

/// Two chunks' worth of body.
Bytes two_chunk_message() { return frame_message('f', kR, kA, Bytes(60, 0x5A)); }

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST_F(SerialBridgeTest, HubClosingTheConnectionEndsTheRun) {
  ASSERT_TRUE(start());
  hub.close_client();
  EXPECT_EQ(bridge->wait(kWaitMs), 255);
  EXPECT_EQ(bridge->err(), "Error: The hub server closed the connection\n");
}

TEST_F(SerialBridgeTest, PortHangingUpWhileIdleEndsTheRun) {
  ASSERT_TRUE(start());
  arduino.hangup();
  EXPECT_EQ(bridge->wait(kWaitMs), 255);
  EXPECT_EQ(bridge->err(), "Error: Serial port " + arduino.port() +
                               " hung up; is the Arduino bridge still plugged in?\n");
  EXPECT_TRUE(hub.peer_closed(kWaitMs));
}

TEST_F(SerialBridgeTest, PortHangingUpDuringAnAcknowledgementWaitEndsTheRun) {
  ASSERT_TRUE(start());
  arduino.set_ack_mode(AckMode::kNever);
  hub.send(two_chunk_message());
  // Seeing the first chunk means the bridge has an acknowledgement outstanding; hanging up earlier
  // would only repeat the idle case.
  ASSERT_TRUE(arduino.wait_for_chunks(1, kWaitMs));
  const Clock::time_point t = Clock::now();
  arduino.hangup();
  EXPECT_EQ(bridge->wait(kWaitMs), 255);
  // The limit lies below the five-second acknowledgement time-out, so a bridge that merely sat out
  // that time-out would fail here.
  EXPECT_LT(ms_since(t), 4000) << "a hang-up is not an acknowledgement time-out";
  EXPECT_EQ(bridge->err(), "Error: Serial port " + arduino.port() +
                               " hung up; is the Arduino bridge still plugged in?\n");
}

TEST_F(SerialBridgeTest, AcknowledgementThatNeverComesEndsTheRunAfterFiveSeconds) {
  ASSERT_TRUE(start());
  arduino.set_ack_mode(AckMode::kNever);
  hub.send(two_chunk_message());
  ASSERT_TRUE(arduino.wait_for_chunks(1, kWaitMs));
  const Clock::time_point t = Clock::now();
  EXPECT_EQ(bridge->wait(kWaitMs + 5000), 255);
  // The clock starts only when the test notices the chunk, a little after the bridge began
  // waiting, so the lower bound leaves a second of slack.
  EXPECT_GE(ms_since(t), 4000) << "gave up before its five seconds";
  EXPECT_EQ(bridge->err(), "Error: The Arduino bridge on " + arduino.port() +
                               " did not acknowledge within 5 seconds\n");
  // The body is 75 bytes, 60 of data and 15 around them, which makes chunks of 50 and 25; only the
  // first may be seen.
  EXPECT_EQ(arduino.chunks(), 1u) << "no chunk goes down before the last is acknowledged";
  EXPECT_TRUE(hub.peer_closed(kWaitMs));
}

TEST_F(SerialBridgeTest, SlowAcknowledgementIsWaitedFor) {
  ASSERT_TRUE(start());
  arduino.set_ack_mode(AckMode::kDelayed, std::chrono::milliseconds(1500));
  const Bytes msg = two_chunk_message();
  hub.send(msg);
  ASSERT_TRUE(arduino.wait_for_chunks(1, kWaitMs));
  // Watching for 1000 ms stays inside the 1500 ms delay, so a second chunk in that time cannot
  // have been acknowledged first.
  EXPECT_FALSE(arduino.wait_for_chunks(2, 1000)) << "second chunk sent before the first's 's'";
  ASSERT_TRUE(arduino.wait_for_deliveries(1, kWaitMs));
  EXPECT_EQ(arduino.deliveries()[0].body, body_of(msg));
  // Still working after the wait: a frame goes up.
  arduino.write_frame({kA, kR, {0x42}});
  ASSERT_TRUE(next_message_is(calcid_message(kA)));
  ASSERT_TRUE(next_message_is(frame_message('f', kR, kA, {0x42})));
  EXPECT_EQ(bridge->err(), "");
}

TEST_F(SerialBridgeTest, HubThatStopsReadingIsWaitedForAndGetsEverythingInOrder) {
  // Set before start() accepts the connection, so that little data can pile up on the hub's side
  // and the bridge's writes block sooner.
  hub.set_receive_buffer(4096);
  ASSERT_TRUE(start());
  // Byte j of frame i is (i + j) mod 256, so neighbouring frames differ in every byte and a lost,
  // repeated or swapped neighbour shows up in the comparison below.
  auto data_of = [](int i) {
    Bytes data(256);
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(i + j);
    return data;
  };
  // The hub reads nothing while frames go up until the line backs up: the
  // bridge is then held in a write to the hub (the kernel grows its send
  // buffer to some megabytes first) and no longer takes text from the line.
  int frames = 0;
  bool backed_up = false;
  while (!backed_up && frames < 40000) {
    std::string text;
    // `frames` advances with each frame built, so it is both the index that picks the data and,
    // after the loop, the number of frames to expect.
    for (int k = 0; k < 500; ++k, ++frames) text += vesksim::frame_text({kA, kR, data_of(frames)});
    arduino.write_text(text);
    // Text still unwritten after a second is taken as the sign that the bridge has stopped reading
    // the line.
    backed_up = !arduino.wait_until_written(1000);
  }
  ASSERT_TRUE(backed_up) << "the hub's pause never reached the line";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(arduino.unwritten(), 0u);
  // A wait of 0 ms only polls: -1 means the bridge is still running.
  EXPECT_EQ(bridge->wait(0), -1) << bridge->err();

  ASSERT_TRUE(next_message_is(calcid_message(kA)));
  // Reading here empties the hub's side, which lets the held bridge go on and take the rest of the
  // text from the line.
  for (int i = 0; i < frames; ++i)
    ASSERT_TRUE(next_message_is(frame_message('f', kR, kA, data_of(i)))) << "frame " << i;
  EXPECT_TRUE(hub.quiet(kQuietMs));
  EXPECT_EQ(bridge->wait(0), -1);
  EXPECT_EQ(bridge->err(), "");
}

}  // namespace
}  // namespace vesktest
