// Hub messages down to the bridge: one 300-byte feature report each,
// confirmed by its sequence number in the status report.
#include "hid_fixture.h"

namespace vesktest {
namespace {

using vesksim::ReportReceipt;
using vesksim::SimFrame;
using vesksim::SimUsbDevice;

struct LayoutCase {
  const char* name;
  Bytes message;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ReportLayout : public HidFixture, public ::testing::WithParamInterface<LayoutCase> {};

// Report 2 below a length of 34, report 3 from 34; the sender before the
// recipient, no trailer, always 300 bytes; the bridge passes on exactly
// the frame the hub sent.
TEST_P(ReportLayout, MessageTravelsInOneReport) {
  connect();
  hub.send(GetParam().message);
  ASSERT_TRUE(bridge.wait_receipts(1, kHidWait)) << client->err();
  std::vector<ReportReceipt> r = bridge.receipts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bytes, report_for(GetParam().message, 0));
  EXPECT_EQ(r[0].times, 1);
  SimFrame f;
  ASSERT_TRUE(bridge.receive(&f, kHidWait));
  const Bytes& m = GetParam().message;
  EXPECT_EQ(Bytes(f.recipient.begin(), f.recipient.end()), Bytes(m.begin() + 5, m.begin() + 10));
  EXPECT_EQ(Bytes(f.sender.begin(), f.sender.end()), Bytes(m.begin() + 10, m.begin() + 15));
  EXPECT_EQ(f.data, Bytes(m.begin() + 17, m.end() - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Hid, ReportLayout,
    ::testing::Values(
        LayoutCase{"Length33ShortReport", hub_frame('f', kLocal, kRemote, counting_bytes(18))},
        LayoutCase{"Length34FullReport", hub_frame('f', kLocal, kRemote, counting_bytes(19))},
        LayoutCase{"Broadcast", hub_frame('b', kEveryone, kRemote, counting_bytes(5))},
        LayoutCase{"NoData", hub_frame('f', kLocal, kRemote, {})},
        LayoutCase{"LongestFrame", hub_frame('f', kLocal, kRemote, counting_bytes(256))},
        // 299: the copied bytes fill the report to its last byte.
        LayoutCase{"Length299FillsTheReport",
                   hub_frame('f', kLocal, kRemote, counting_bytes(284))}),
    [](const auto& info) { return std::string(info.param.name); });

// The first message carries 0; the number goes up by one per message and
// wraps, so that the 257th carries 0 again, and the bridge takes each.
TEST_F(HidFixture, SequenceNumbersCountFromZeroAndWrap) {
  connect();
  Bytes all;
  for (int i = 0; i < 257; ++i) {
    Bytes m =
        hub_frame('f', kLocal, kRemote, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    all.insert(all.end(), m.begin(), m.end());
  }
  hub.send(all);
  ASSERT_TRUE(bridge.wait_receipts(257, 4 * kHidWait)) << bridge.receipts().size();
  std::vector<ReportReceipt> r = bridge.receipts();
  for (int i = 0; i < 257; ++i) {
    EXPECT_EQ(r[i].bytes[3], i % 256) << i;
    EXPECT_EQ(r[i].bytes[16] | (r[i].bytes[17] << 8), i) << i;
    EXPECT_EQ(r[i].times, 1) << i;
  }
  EXPECT_EQ(bridge.taken().size(), 257u);
}

// Until the status names the report's number, the same report goes again;
// then the next message follows under the next number.
TEST_F(HidFixture, ReportIsSentAgainUntilAcknowledged) {
  bridge.ack_after_resends(3);
  connect();
  Bytes first = hub_frame('f', kLocal, kRemote, hex("01"));
  Bytes second = hub_frame('f', kLocal, kRemote, hex("02"));
  hub.send(first);
  hub.send(second);
  ASSERT_TRUE(SimUsbDevice::wait_until([&] { return bridge.taken().size() == 2; }, kHidWait));
  std::vector<ReportReceipt> r = bridge.receipts();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].bytes, report_for(first, 0));
  EXPECT_EQ(r[0].times, 4);
  EXPECT_EQ(r[1].bytes, report_for(second, 1));
  EXPECT_EQ(r[1].times, 4);
}

// A message whose recipient-to-data bytes do not fit behind the report's
// four header bytes is as malformed as one too short to hold any: it is
// reported, dropped, and its sequence number is used up.
TEST_F(HidFixture, MessagesThatCannotTravelAreDropped) {
  connect();
  auto sized = [](size_t length) {
    Bytes m = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), 'f'};
    for (size_t i = 0; i < length; ++i) m.push_back(static_cast<uint8_t>(0xA0 + i));
    return m;
  };
  const size_t lengths[] = {0, 1, 3, 300, 1020};
  for (size_t n : lengths) hub.send(sized(n));
  Bytes good = hub_frame('f', kLocal, kRemote, hex("0102"));
  hub.send(good);
  ASSERT_TRUE(bridge.wait_receipts(1, kHidWait)) << client->err();
  EXPECT_EQ(bridge.receipts()[0].bytes, report_for(good, 5));
  const std::string five =
      "Malformed frame?\nMalformed frame?\nMalformed frame?\n"
      "Malformed frame?\nMalformed frame?\n";
  EXPECT_TRUE(client->wait_for_err(five, kHidWait));
  EXPECT_EQ(client->err(), five);
  EXPECT_EQ(bridge.receipts().size(), 1u);
}

// While the bridge holds a frame for the host, nothing is delivered: the
// frame is read first, and only then does the hub's message go down.
TEST_F(HidFixture, PendingFrameGoesFirst) {
  bridge.hold_inbound(true);
  bridge.send(calc_says(kLocal, kRemote, hex("AA")));
  connect();
  Bytes m = hub_frame('f', kLocal, kRemote, hex("BB"));
  hub.send(m);
  // A few passes of the loop, each of which saw the message and the flag.
  int reads = bridge.status_reads();
  ASSERT_TRUE(
      SimUsbDevice::wait_until([&] { return bridge.status_reads() > reads + 20; }, kHidWait));
  EXPECT_TRUE(bridge.receipts().empty());
  bridge.hold_inbound(false);
  expect_at_hub(hub_frame('f', kRemote, kLocal, hex("AA")), true);
  ASSERT_TRUE(bridge.wait_receipts(1, kHidWait));
  EXPECT_EQ(bridge.receipts()[0].bytes, report_for(m, 0));
  EXPECT_FALSE(bridge.receipts()[0].pending);
}

// A status read that brings no bytes leaves the preset report number in
// byte 0, which reads as a pending frame: report 3 is asked for in every
// pass, and no message goes down until the status answers again.
TEST_F(HidFixture, EmptyStatusCountsAsPending) {
  connect();
  bridge.empty_status(true);
  Bytes m = hub_frame('f', kLocal, kRemote, hex("CC"));
  hub.send(m);
  int reads = bridge.frame_reads();
  ASSERT_TRUE(
      SimUsbDevice::wait_until([&] { return bridge.frame_reads() > reads + 20; }, kHidWait));
  bridge.send(calc_says(kLocal, kEveryone, hex("DD")));
  expect_at_hub(hub_frame('b', kEveryone, kLocal, hex("DD")), true);
  EXPECT_TRUE(bridge.receipts().empty());
  bridge.empty_status(false);
  ASSERT_TRUE(bridge.wait_receipts(1, kHidWait));
  EXPECT_EQ(bridge.receipts()[0].bytes, report_for(m, 0));
}

}  // namespace
}  // namespace vesktest
