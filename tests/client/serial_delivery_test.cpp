// Hub messages down to the Arduino, through the real bridge: how they are
// cut from the hub's stream and how their bodies go down the line.
#include "serial_fixture.h"

namespace vesktest {
namespace {

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kR = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

/// A frame message whose body (marker through trailer) has `body` bytes.
Bytes message_with_body(size_t body) {
  Bytes data(body - 15);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return frame_message('f', kR, kA, data);
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string received_line(size_t n) {
  return "Received message of length " + std::to_string(n) + " from server.\n";
}

TEST_F(SerialBridgeTest, BodiesGoDownInAcknowledgedChunksOfAtMost50Bytes) {
  ASSERT_TRUE(start());
  struct Case {
    Bytes message;
    std::vector<size_t> chunks;  // empty: nothing goes down the line
  };
  const std::vector<Case> cases = {
      {message_with_body(50), {50}},
      {message_with_body(51), {50, 1}},
      {{0, 0, 'f'}, {}},  // no body: nothing written, no acknowledgement awaited
      {message_with_body(100), {50, 50}},
      {message_with_body(120), {50, 50, 20}},
      {{3, 0, 'b', 0x01, 0xAB, 0x2A}, {3}},
      // the longest message a bridge can take in
      {message_with_body(1020),
       {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 20}},
  };
  std::vector<Bytes> all;
  size_t deliveries = 0;
  for (const Case& c : cases) {
    all.push_back(c.message);
    if (!c.chunks.empty()) ++deliveries;
  }
  hub.send(concat(all));  // several messages per read, and one across reads

  ASSERT_TRUE(arduino.wait_for_deliveries(deliveries, kWaitMs));
  std::vector<vesksim::Delivery> got = arduino.deliveries();
  std::vector<std::string> writes;
  size_t k = 0;
  for (const Case& c : cases) {
    if (c.chunks.empty()) continue;
    SCOPED_TRACE("body of " + std::to_string(c.message.size() - 3) + " bytes");
    ASSERT_LT(k, got.size());
    EXPECT_EQ(got[k].body, body_of(c.message));
    EXPECT_EQ(got[k].chunks, c.chunks);
    ++k;
    for (size_t n : c.chunks) {
      const std::string chars = std::to_string(2 * n + 1);
      writes.push_back("Wrote " + chars + " more (" + chars + " total) of " + std::to_string(n) +
                       " bytes");
    }
  }
  EXPECT_EQ(got[4].text, "01AB2As") << "upper-case digits, then the chunk's 's'";
  EXPECT_EQ(arduino.chunks(), 1 + 2 + 2 + 3 + 1 + 21u);
  EXPECT_FALSE(arduino.wait_for_chunks(arduino.chunks() + 1, kQuietMs));

  ASSERT_TRUE(wait_for_out_count("Received ack (backbuf contains 0 characters)\n", writes.size()));
  EXPECT_EQ(lines_starting(bridge->out(), "Wrote "), [&] {
    std::vector<std::string> w = {"Wrote 10 bytes to socket (join msg)"};
    w.insert(w.end(), writes.begin(), writes.end());
    return w;
  }());
  EXPECT_EQ(count_of(bridge->out(), ">> "), 0u) << "the chunk echo is for -v only";
  EXPECT_EQ(bridge->err(), "");
}

TEST_F(SerialBridgeTest, TextSentDuringAnAcknowledgementWaitIsParsedAfterTheDelivery) {
  ASSERT_TRUE(start());
  // One frame's text, cut in two and sent up just before each of the two
  // acknowledgements of one delivery.
  const std::string first = "|0102030405.0A0B", second = "0C0D0E,0100:41>\n";
  arduino.text_before_ack(first);
  arduino.text_before_ack(second);
  const Bytes down = message_with_body(60);
  hub.send(down);

  ASSERT_TRUE(arduino.wait_for_deliveries(1, kWaitMs));
  EXPECT_EQ(arduino.deliveries()[0].body, body_of(down));
  ASSERT_TRUE(next_message_is(calcid_message(kA)));
  ASSERT_TRUE(next_message_is(frame_message('f', kR, kA, {0x41})));
  ASSERT_TRUE(bridge->wait_for_out("Sent frame of length 1 to server\n", kWaitMs));
  const std::string out = bridge->out();
  const size_t ack1 = out.find("Received ack (backbuf contains 16 characters)\n");
  const size_t ack2 = out.find("Received ack (backbuf contains 32 characters)\n");
  ASSERT_NE(ack1, std::string::npos) << out;
  ASSERT_NE(ack2, std::string::npos) << out;
  EXPECT_LT(ack1, ack2);
  EXPECT_LT(ack2, out.find("Sent frame of length 1")) << "parsed only once delivered";
}

class SerialSplit : public SerialBridgeTest,
                    public ::testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(SerialSplit, MessageSplitOverReadsIsDeliveredOnceComplete) {
  ASSERT_TRUE(start());
  const Bytes msg = frame_message('f', kR, kA, {'h', 'e', 'l', 'l', 'o'});
  std::vector<size_t> cuts = GetParam();
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(msg.size());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const size_t n = cuts[i + 1] - cuts[i];
    hub.send(Bytes(msg.begin() + cuts[i], msg.begin() + cuts[i + 1]));
    // One read for each piece: the bridge has taken it before the next goes.
    ASSERT_TRUE(wait_for_out_count("Received message of length", i + 1));
    EXPECT_EQ(lines_starting(bridge->out(), "Received message").back() + "\n", received_line(n));
    if (i + 2 < cuts.size()) {
      EXPECT_FALSE(arduino.wait_for_chunks(1, kQuietMs)) << "delivered before it was complete";
    }
  }
  ASSERT_TRUE(arduino.wait_for_deliveries(1, kWaitMs));
  EXPECT_EQ(arduino.deliveries()[0].body, body_of(msg));
  EXPECT_FALSE(arduino.wait_for_chunks(2, kQuietMs));
}

INSTANTIATE_TEST_SUITE_P(Cuts, SerialSplit,
                         ::testing::Values(std::vector<size_t>{1},       // inside the length
                                           std::vector<size_t>{1, 11},   // and inside the body
                                           std::vector<size_t>{3, 20}),  // after the header
                         [](const ::testing::TestParamInfo<std::vector<size_t>>& info) {
                           std::string name = "at";
                           for (size_t c : info.param) name += "_" + std::to_string(c);
                           return name;
                         });

TEST_F(SerialBridgeTest, UnknownTypesAreReportedAndSkipped) {
  ASSERT_TRUE(start());
  const Bytes frame = frame_message('f', kR, kA, {'o', 'k'});
  hub.send(concat({calcid_message(kA),
                   join_message("hub", "other"),
                   {4, 0, 'x', 1, 2, 3, 4},
                   {0, 0, 'q'},
                   frame}));
  ASSERT_TRUE(arduino.wait_for_deliveries(1, kWaitMs));
  EXPECT_EQ(arduino.deliveries()[0].body, body_of(frame));
  EXPECT_FALSE(arduino.wait_for_deliveries(2, kQuietMs));
  EXPECT_EQ(bridge->err(),
            "Unknown frame, type 'c', size '10', received from server\n"
            "Unknown frame, type 'j', size '10', received from server\n"
            "Unknown frame, type 'x', size '4', received from server\n"
            "Unknown frame, type 'q', size '0', received from server\n");
}

TEST_F(SerialBridgeTest, OversizedMessagesAreSkippedByTheirLength) {
  ASSERT_TRUE(start());
  // The skipped bytes look like messages of their own: a bridge that lost
  // its place in the stream would deliver them.
  auto oversized = [](unsigned length, char type) {
    Bytes m = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(type)};
    const Bytes trap = frame_message('f', kA, kR, {'t', 'r', 'a', 'p'});
    while (m.size() < length + 3) m.push_back(trap[(m.size() - 3) % trap.size()]);
    return m;
  };
  const Bytes after = frame_message('b', Bytes(5, 0), kA, {'o', 'k'});
  hub.send(concat({oversized(1021, 'f'), oversized(65535, 'b'), after}));
  ASSERT_TRUE(arduino.wait_for_deliveries(1, kWaitMs));
  EXPECT_EQ(arduino.deliveries()[0].body, body_of(after));
  EXPECT_FALSE(arduino.wait_for_deliveries(2, kQuietMs));
  EXPECT_EQ(count_of(bridge->err(), "\n"), 2u) << bridge->err();
  EXPECT_NE(bridge->err().find("'f', size '1021'"), std::string::npos) << bridge->err();
  EXPECT_NE(bridge->err().find("'b', size '65535'"), std::string::npos) << bridge->err();
  EXPECT_EQ(bridge->wait(0), -1);
}

TEST_F(SerialBridgeTest, MessagesWaitWhileAFrameIsHalfParsed) {
  ASSERT_TRUE(start({"-v"}));  // the echo shows how far the parser has got
  arduino.write_text("|0102030405.0A0B");
  // Standard output is line-buffered, and a line on standard error flushes
  // it: each message of an unknown type makes the bridge show its echo.
  bool echoed = false;
  for (int i = 0; i < 100 && !echoed; ++i) {
    hub.send({0, 0, 'z'});
    echoed = bridge->wait_for_out("|0102030405.0A0B", 150);
  }
  ASSERT_TRUE(echoed);
  const Bytes m1 = frame_message('f', kA, kR, {'1'}),
              m2 = frame_message('b', Bytes(5, 0), kR, {'2'});
  hub.send(concat({m1, m2}));
  ASSERT_TRUE(bridge->wait_for_out(received_line(m1.size() + m2.size()), kWaitMs));
  EXPECT_FALSE(arduino.wait_for_chunks(1, kQuietMs)) << "delivered in the middle of a frame";

  arduino.write_text("0C0D0E,0100:41>\n");
  ASSERT_TRUE(next_message_is(calcid_message(kA)));
  ASSERT_TRUE(next_message_is(frame_message('f', kR, kA, {0x41})));
  ASSERT_TRUE(arduino.wait_for_deliveries(2, kWaitMs));
  EXPECT_EQ(arduino.deliveries()[0].body, body_of(m1));
  EXPECT_EQ(arduino.deliveries()[1].body, body_of(m2));
}

}  // namespace
}  // namespace vesktest
