// Frame text from the Arduino up to the hub, through the real bridge.
#include <chrono>
#include <thread>

#include "serial_fixture.h"

namespace vesktest {
namespace {

using vesksim::Frame;

const Bytes kA = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kA2 = {0x01, 0x02, 0x03, 0x04, 0x06};  // differs from kA in its last byte only
const Bytes kB = {0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kR = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
// As a recipient this makes the frame a broadcast, type 'b'; as a sender it goes up without an
// announcement.
const Bytes kZero = {0, 0, 0, 0, 0};

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct JoinCase {
  std::string hubname, localname;
};

// GoogleTest finds this by argument-dependent lookup and prints the lengths instead of names of up
// to 200 characters.
void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.hubname.size() << "+" << c.localname.size() << " characters";
}

class SerialJoin : public SerialBridgeTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(SerialJoin, JoinMessageCarriesBothNames) {
  const JoinCase& c = GetParam();
  ASSERT_TRUE(start({}, c.hubname, c.localname));  // checks the join bytes
  // The names travel with five more bytes, three of them the header. Names of 200 and 53
  // characters give 258 bytes in all, so the length field holds 255.
  const size_t size = c.hubname.size() + c.localname.size() + 5;
  EXPECT_TRUE(bridge->wait_for_out(
      "Wrote " + std::to_string(size) + " bytes to socket (join msg)\n", kWaitMs))
      << bridge->out();
  // A missing "Resolved hostname." gives npos, the largest value, so the comparison fails then
  // too.
  EXPECT_TRUE(bridge->out().find("Resolved hostname.\n") < bridge->out().find("Wrote "));
  EXPECT_EQ(bridge->wait(kQuietMs), -1) << "the bridge must keep running";
}

INSTANTIATE_TEST_SUITE_P(Names, SerialJoin,
                         ::testing::Values(JoinCase{"hub1", "calc"}, JoinCase{"hub", ""},
                                           // the most the one-byte length can carry
                                           JoinCase{std::string(200, 'h'), std::string(53, 'l')}),
                         [](const ::testing::TestParamInfo<JoinCase>& info) {
                           return std::to_string(info.param.hubname.size()) + "_" +
                                  std::to_string(info.param.localname.size());
                         });

// The steps share one bridge run, so their order matters: kA comes back after kB to show that
// earlier senders are remembered, not just the latest, and kA2 shows that the last address byte
// counts when senders are compared.
TEST_F(SerialBridgeTest, EachSenderIsAnnouncedOnceBeforeItsFirstFrame) {
  ASSERT_TRUE(start());
  struct Step {
    Frame frame;
    std::vector<Bytes> messages;  // what the hub must receive for it, in order
  };
  const std::vector<Step> steps = {
      {{kA, kR, text_bytes("ABC")},
       {calcid_message(kA), frame_message('f', kR, kA, text_bytes("ABC"))}},
      {{kA, kR, {}}, {frame_message('f', kR, kA, {})}},
      {{kB, kZero, text_bytes("hi")},
       {calcid_message(kB), frame_message('b', kZero, kB, text_bytes("hi"))}},
      {{kA, kZero, text_bytes("x")}, {frame_message('b', kZero, kA, text_bytes("x"))}},
      // the all-zero sender is never announced
      {{kZero, kR, text_bytes("z")}, {frame_message('f', kR, kZero, text_bytes("z"))}},
      {{kA2, kR, text_bytes("q")},
       {calcid_message(kA2), frame_message('f', kR, kA2, text_bytes("q"))}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    arduino.write_frame(steps[i].frame);
    // Each frame's messages are read before the next frame is written, so a surplus announcement
    // turns up as a mismatch at the following read, or at the quiet check after the last step.
    for (const Bytes& m : steps[i].messages) ASSERT_TRUE(next_message_is(m));
  }
  EXPECT_TRUE(hub.quiet(kQuietMs)) << "nothing beyond the expected messages";

  // One line for the join message and one for each of the six frames; the three announcements add
  // none without -v.
  ASSERT_TRUE(wait_for_out_count("Wrote ", 1 + steps.size()));
  std::vector<std::string> lines = lines_starting(bridge->out(), "Sent ");
  // All "Sent" lines come first and all "Wrote" lines after them, so the order is checked within
  // each kind but not between the two. The sizes are 18 bytes plus the data: "ABC" makes 21.
  for (const std::string& l : lines_starting(bridge->out(), "Wrote ")) lines.push_back(l);
  const std::vector<std::string> expected = {
      "Sent frame of length 3 to server",         "Sent frame of length 0 to server",
      "Sent broadcast of length 2 to server",     "Sent broadcast of length 1 to server",
      "Sent frame of length 1 to server",         "Sent frame of length 1 to server",
      "Wrote 10 bytes to socket (join msg)",      "Wrote 21 bytes to socket (frame msg)",
      "Wrote 18 bytes to socket (frame msg)",     "Wrote 20 bytes to socket (broadcast msg)",
      "Wrote 19 bytes to socket (broadcast msg)", "Wrote 19 bytes to socket (frame msg)",
      "Wrote 19 bytes to socket (frame msg)",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(count_of(bridge->out(), "calc ID"), 0u) << "announcements are silent without -v";
}

TEST_F(SerialBridgeTest, FrameTextArrivingInPiecesIsOneFrame) {
  ASSERT_TRUE(start());
  const std::string text = vesksim::frame_text({kA, kR, text_bytes("split")});
  // Cut inside a byte, inside the length field and before the end marker.
  const std::vector<size_t> cuts = {0, 4, 17, 26, text.size() - 2, text.size()};
  // Six cut positions make five pieces. The first is "|010", which leaves the sender's second
  // byte, 02, split between two writes.
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    arduino.write_text(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
    ASSERT_TRUE(arduino.wait_until_written(kWaitMs));
    // The pause gives the bridge time to read one piece before the next arrives; without it
    // several could merge into a single read and the cuts would test nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(next_message_is(calcid_message(kA)));
  ASSERT_TRUE(next_message_is(frame_message('f', kR, kA, text_bytes("split"))));
  EXPECT_TRUE(hub.quiet(kQuietMs));
}

}  // namespace
}  // namespace vesktest
