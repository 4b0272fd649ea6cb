// Frames both ways through a connected calculator.
#include "direct_fixture.h"

namespace vesktest {
namespace {

using vesksim::calc_frame;

Bytes with(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

Bytes message_with_datalen(char type, const Id& recipient, const Id& sender, uint8_t lo, uint8_t hi,
                           const Bytes& data) {
  Bytes m = frame_message(type, idbytes(recipient), idbytes(sender), data);
  m[15] = lo;
  m[16] = hi;
  return m;
}

struct UpCase {
  const char* name;
  Bytes transfer;  // what the calculator sends
  Bytes message;   // what the hub must get
};

void PrintTo(const UpCase& c, std::ostream* os) { *os << c.name; }

class CalculatorToHub : public DirectFixture, public ::testing::WithParamInterface<UpCase> {};

// The calculator puts the recipient first; the hub wants the sender first
// in the text but the recipient first in its message: the two swaps must
// cancel out, and the top bit of the length never reaches the hub.
TEST_P(CalculatorToHub, FrameArrivesAsHubMessage) {
  connect();
  calc.send(GetParam().transfer);
  expect_at_hub(GetParam().message, true);
}

INSTANTIATE_TEST_SUITE_P(
    Direct, CalculatorToHub,
    ::testing::Values(UpCase{"TopBitOfLengthCleared",
                             with(calc_frame(kPeer, kCalc, hex("4142")), 11, 0x80),
                             frame_message('f', idbytes(kPeer), idbytes(kCalc), hex("4142"))},
                      UpCase{"Broadcast", calc_frame(kAll, kCalc, hex("010203")),
                             frame_message('b', idbytes(kAll), idbytes(kCalc), hex("010203"))},
                      UpCase{"TwelveBytesNoData", calc_frame(kPeer, kCalc, {}),
                             frame_message('f', idbytes(kPeer), idbytes(kCalc), {})},
                      UpCase{"LongestFrame", calc_frame(kPeer, kCalc, counting(256)),
                             frame_message('f', idbytes(kPeer), idbytes(kCalc), counting(256))},
                      // 0x7F03 after the clear is above 256: the parser carries one byte.
                      UpCase{"HighLengthByteFF",
                             with(calc_frame(kPeer, kCalc, hex("55")), 11, 0xFF),
                             message_with_datalen('f', kPeer, kCalc, 0x01, 0x7F, hex("55"))}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the size of a transfer outside 12..298, it is dropped without a
// trace, and the next frame goes through as if nothing had come before.
TEST_F(DirectFixture, TransfersOfOddSizesAreDroppedSilently) {
  connect({"-v"});
  for (size_t n = 1; n <= 11; ++n) calc.send(n == 3 ? hex("0189FF") : counting(n));
  calc.send(counting(299));
  calc.send(calc_frame(kPeer, kCalc, hex("4142")));
  expect_at_hub(frame_message('f', idbytes(kPeer), idbytes(kCalc), hex("4142")), true);
  EXPECT_TRUE(hub.quiet(300));
  std::string out = client->out();
  // The byte dump shows 0x89 as two digits, not sign-extended.
  EXPECT_NE(out.find("Received 3 bytes\n01 89 FF \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Received 299 bytes\n"), std::string::npos);
  // Only the one good frame became frame text.
  EXPECT_EQ(occurrences(out, "|"), 1) << out;
  EXPECT_EQ(client->err().find("Skipping"), std::string::npos);
}

struct DownCase {
  const char* name;
  std::vector<Bytes> messages;
};

void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

class HubToCalculator : public DirectFixture, public ::testing::WithParamInterface<DownCase> {};

// One bulk transfer per message: recipient through the last data byte, in
// the order the hub sent them, the message type making no difference.
TEST_P(HubToCalculator, EachMessageIsOneTransfer) {
  connect();
  Bytes stream;
  for (const Bytes& m : GetParam().messages) stream.insert(stream.end(), m.begin(), m.end());
  hub.send(stream);
  for (const Bytes& m : GetParam().messages) EXPECT_EQ(at_calculator(), on_the_cable(m));
  EXPECT_TRUE(at_calculator(300).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Direct, HubToCalculator,
    ::testing::Values(
        DownCase{"Frame", {frame_message('f', idbytes(kCalc), idbytes(kPeer), hex("4142"))}},
        DownCase{"Broadcast", {frame_message('b', idbytes(kAll), idbytes(kPeer), hex("99"))}},
        DownCase{"NoData", {frame_message('f', idbytes(kCalc), idbytes(kPeer), {})}},
        DownCase{"Longest", {frame_message('f', idbytes(kCalc), idbytes(kPeer), counting(256))}},
        DownCase{"SeveralInOneRead",
                 {frame_message('f', idbytes(kCalc), idbytes(kPeer), hex("01")),
                  frame_message('b', idbytes(kAll), idbytes(kPeer), hex("0202")),
                  frame_message('f', idbytes(kCalc), idbytes(kPeer), hex("030303"))}}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame or broadcast message whose length cannot hold recipient, sender
// and length field is skipped with a line on standard error; the bytes
// behind it in the stream are not disturbed.
TEST_F(DirectFixture, MessagesTooShortForAFrameAreSkipped) {
  connect();
  const Bytes good = frame_message('f', idbytes(kCalc), idbytes(kPeer), hex("4142"));
  Bytes stream;
  for (unsigned length : {0u, 2u, 3u, 14u}) {
    Bytes m = {static_cast<uint8_t>(length), 0, 'f'};
    for (unsigned i = 0; i < length; ++i) m.push_back(static_cast<uint8_t>(0xE0 + i));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  stream.insert(stream.end(), good.begin(), good.end());
  hub.send(stream);
  EXPECT_EQ(at_calculator(), on_the_cable(good));
  EXPECT_TRUE(at_calculator(300).empty());
  EXPECT_EQ(occurrences(client->err(), "Skipping message, type 'f'"), 4) << client->err();
}

}  // namespace
}  // namespace vesktest
