// Frames up from the bridge: report 3, read while the status says a frame
// is pending, rendered as frame text for the parser.
#include "hid_fixture.h"

#include "hexdigits.h"

namespace vesktest {
namespace {

/// A report as the host receives it: byte 0, then the frame's bytes from
/// the sender on, `size` bytes in all.
Bytes report_of(uint8_t mark, size_t size, uint16_t length_field, const Bytes& data) {
  Bytes r = {mark};
  r.insert(r.end(), kLocal.begin(), kLocal.end());
  r.insert(r.end(), kRemote.begin(), kRemote.end());
  r.push_back(static_cast<uint8_t>(length_field & 0xFF));
  r.push_back(static_cast<uint8_t>(length_field >> 8));
  r.insert(r.end(), data.begin(), data.end());
  r.resize(size, 0);
  return r;
}

Bytes with_length_field(Bytes m, uint8_t lo, uint8_t hi) {
  m[15] = lo;
  m[16] = hi;
  return m;
}

/// Frame text as a USB link renders `frame`: markers before bytes 0, 5,
/// 10 and 12, two upper-case digits a byte, and '>' at the end.
std::string frame_text(const Bytes& frame) {
  std::string t;
  for (size_t j = 0; j < frame.size(); ++j) {
    if (j == 0) t += '|';
    if (j == 5) t += '.';
    if (j == 10) t += ',';
    if (j == 12) t += ':';
    append_hex(&t, &frame[j], 1);
  }
  return t + ">";
}

/// Every piece of frame text in the verbose echo, from '|' to '>' (the
/// dump of the data's characters may hold a '|' of its own).
std::vector<std::string> echoed_frames(const std::string& out) {
  std::vector<std::string> found;
  for (size_t at = out.find('|'); at != std::string::npos; at = out.find('|', at + 1)) {
    size_t end = out.find_first_not_of("0123456789ABCDEF.,:", at + 1);
    if (end != std::string::npos && out[end] == '>') found.push_back(out.substr(at, end - at + 1));
  }
  return found;
}

struct InboundCase {
  const char* name;
  Bytes report;
  int pairs;      // report bytes rendered from byte 1 on; -1: none
  Bytes message;  // what the hub gets; empty: nothing
};

void PrintTo(const InboundCase& c, std::ostream* os) { *os << c.name; }

class Inbound : public HidFixture, public ::testing::WithParamInterface<InboundCase> {};

// Whatever the bridge answers, the hub gets the frame it makes or nothing
// at all, and the next frame comes through as if nothing had come before.
TEST_P(Inbound, ReportReachesTheHubAsFrame) {
  const InboundCase& c = GetParam();
  connect({"-v"});
  bridge.queue_report(c.report);
  const Bytes next_data = hex("4E455854");
  bridge.send(calc_says(kLocal, kRemote, next_data));
  if (!c.message.empty()) expect_at_hub(c.message, true);
  expect_at_hub(hub_frame('f', kRemote, kLocal, next_data), c.message.empty());

  // The receive buffer is cleared before each read: what was not received
  // renders as zeros.
  Bytes cleared = c.report;
  cleared.resize(300, 0);
  std::vector<std::string> expected;
  if (c.pairs >= 0)
    expected.push_back(frame_text(Bytes(cleared.begin() + 1, cleared.begin() + 1 + c.pairs)));
  Bytes next = {0};
  for (const CalcId& id : {kLocal, kRemote}) next.insert(next.end(), id.begin(), id.end());
  next.insert(next.end(), {4, 0});
  next.insert(next.end(), next_data.begin(), next_data.end());
  expected.push_back(frame_text(Bytes(next.begin() + 1, next.end())));
  ASSERT_TRUE(client->wait_for_out(expected.back(), kHidWait)) << client->out();
  EXPECT_EQ(echoed_frames(client->out()), expected) << client->out();
  EXPECT_EQ(bridge.unread(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hid, Inbound,
    ::testing::Values(
        InboundCase{"FullReport",
                    vesksim::inbound_report(calc_says(kLocal, kRemote, hex("414243"))), 15,
                    hub_frame('f', kRemote, kLocal, hex("414243"))},
        InboundCase{"FullReportBroadcast",
                    vesksim::inbound_report(calc_says(kLocal, kEveryone, hex("0102"))), 14,
                    hub_frame('b', kEveryone, kLocal, hex("0102"))},
        InboundCase{"LongestFrame",
                    vesksim::inbound_report(calc_says(kLocal, kRemote, counting_bytes(256))), 268,
                    hub_frame('f', kRemote, kLocal, counting_bytes(256))},
        // 20 bytes are rendered whatever byte 0 holds: 20 pairs, the last
        // the cleared byte behind what came.
        InboundCase{"TwentyBytesUnmarked", report_of(0x00, 20, 8, hex("31323334353637")), 20,
                    hub_frame('f', kRemote, kLocal, hex("3132333435363700"))},
        InboundCase{"TwentyBytesMarked", report_of(0x42, 20, 8, hex("31323334353637")), 20,
                    hub_frame('f', kRemote, kLocal, hex("3132333435363700"))},
        InboundCase{"FullReportUnmarked", report_of(0x00, 299, 3, hex("414243")), -1, {}},
        // A length that points past the 299 bytes received: rendered up to
        // them; the parser then carries one byte for a length above 256.
        InboundCase{"LengthPastTheReport", report_of(0x42, 299, 290, counting_bytes(286)), 298,
                    with_length_field(hub_frame('f', kRemote, kLocal, hex("01")), 0x22, 0x01)},
        InboundCase{"LengthFFFF", report_of(0x42, 299, 0xFFFF, counting_bytes(286)), 298,
                    with_length_field(hub_frame('f', kRemote, kLocal, hex("01")), 0xFF, 0xFF)},
        InboundCase{"Empty", {}, -1, {}}, InboundCase{"OneByteMarked", {0x42}, 1, {}},
        InboundCase{"ElevenBytesNoLength", report_of(0x00, 11, 0, {}), 11, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames waiting in the bridge come up one per pass, in order; each new
// sender is announced before its first frame.
TEST_F(HidFixture, QueuedFramesComeInOrder) {
  constexpr CalcId kSecond = {0x0A, 0x0B, 0x0C, 0x0D, 0x0F};
  connect();
  bridge.send(calc_says(kLocal, kRemote, hex("01")));
  bridge.send(calc_says(kSecond, kEveryone, hex("02")));
  bridge.send(calc_says(kLocal, kRemote, hex("03")));
  expect_at_hub(hub_frame('f', kRemote, kLocal, hex("01")), true);
  expect_at_hub(hub_frame('b', kEveryone, kSecond, hex("02")), true, kSecond);
  expect_at_hub(hub_frame('f', kRemote, kLocal, hex("03")));
}

}  // namespace
}  // namespace vesktest
