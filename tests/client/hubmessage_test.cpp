// The four messages the bridge sends, byte for byte, and the registry that
// decides when a calculator is announced.
#include "hubmessage.h"
#include "log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "hubconnection.h"
#include "registry.h"
#include "scripted_hub.h"
#include "verbose_for.h"

using namespace veskclient;

using vesktest::Bytes;
using vesktest::hex;

namespace {

Bytes bytes(const MsgBuf& m) { return Bytes(m.bytes, m.bytes + m.size); }

TEST(HubMessage, Join) {
  MsgBuf m;
  build_join_message(&m, "abcd", "wxyz");
  // The first two bytes hold, low byte first, the count of what follows the type byte: 1 + 4 + 1 +
  // 4 = 10. An empty name still takes its own length byte, as the next message shows.
  EXPECT_EQ(bytes(m), (Bytes{0x0A, 0x00, 'j', 4, 'a', 'b', 'c', 'd', 4, 'w', 'x', 'y', 'z'}));
  build_join_message(&m, "hub", "");
  EXPECT_EQ(bytes(m), (Bytes{5, 0, 'j', 3, 'h', 'u', 'b', 0}));
  std::string longest(253, 'n');
  build_join_message(&m, longest.substr(0, 200).c_str(), longest.substr(200).c_str());
  // 253 characters and two length bytes make 255, the most that fits in the low byte of the count;
  // the three header bytes bring the size to 258.
  EXPECT_EQ(m.size, 258u);
  EXPECT_EQ(m.bytes[0], 255);
  EXPECT_EQ(m.bytes[1], 0);
}

TEST(HubMessage, CalcId) {
  MsgBuf m;
  const uint8_t id[5] = {0x01, 0x23, 0x45, 0x67, 0x89};
  build_calcid_message(&m, id);
  // The ID travels as ten hex characters, not as five raw bytes, hence the count of 0x0A.
  EXPECT_EQ(bytes(m), (Bytes{0x0A, 0, 'c', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  const uint8_t other[5] = {0xAB, 0x05, 0x00, 0xFF, 0x10};
  build_calcid_message(&m, other);
  // Letters are upper case and small bytes keep their leading zero: 0x05 becomes "05".
  EXPECT_EQ(std::string(m.bytes + 3, m.bytes + 13), "AB0500FF10");
}

TEST(HubMessage, FrameAndBroadcast) {
  const uint8_t rcpt[5] = {1, 2, 3, 4, 5}, sender[5] = {'A', 'B', 'C', 'D', 'E'};
  const uint8_t datalen[2] = {2, 0}, data[2] = {'h', 'i'};
  MsgBuf m;
  build_frame_message(&m, HUB_FRAME, rcpt, sender, datalen, 2, data);
  // 0x11 is 17: two fixed bytes, two IDs of five, two length bytes, two data bytes and the
  // trailer.
  EXPECT_EQ(bytes(m), hex("1100 66 FF89 0102030405 4142434445 0200 6869 2A"));
  build_frame_message(&m, HUB_BROADCAST, rcpt, sender, datalen, 2, data);
  // The recipient passed in is ignored for a broadcast and five zero bytes go out instead.
  EXPECT_EQ(bytes(m), hex("1100 62 FF89 0000000000 4142434445 0200 6869 2A"));

  // No data: the trailer follows the length field at once.
  const uint8_t zero[2] = {0, 0};
  build_frame_message(&m, HUB_FRAME, rcpt, sender, zero, 0, data);
  EXPECT_EQ(bytes(m), hex("0F00 66 FF89 0102030405 4142434445 0000 2A"));

  // The length field is the local frame's own and travels as it came.
  uint8_t full[256];
  for (int i = 0; i < 256; ++i) full[i] = static_cast<uint8_t>(i);
  const uint8_t odd[2] = {0x01, 0x01};
  build_frame_message(&m, HUB_FRAME, rcpt, sender, odd, 256, full);
  // The field says 0x0101 = 257, but the separate count of 256 decides how much is copied. 15 +
  // 256 = 271 = 0x010F is the message's own count, and three header bytes make 274. The field sits
  // at 15 and 16, data starts at 17 and the trailer is at 17 + 256 = 273.
  ASSERT_EQ(m.size, 274u);
  EXPECT_EQ(m.bytes[0], 0x0F);
  EXPECT_EQ(m.bytes[1], 0x01);
  EXPECT_EQ(m.bytes[15], 0x01);
  EXPECT_EQ(m.bytes[16], 0x01);
  EXPECT_EQ(m.bytes[17 + 255], 255);
  EXPECT_EQ(m.bytes[273], '*');
}

TEST(Registry, AnnouncesEachSenderOnce) {
  CalcRegistry r;
  const uint8_t zero[5] = {}, a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 6};
  EXPECT_FALSE(r.learn(zero));
  EXPECT_TRUE(r.learn(a));
  EXPECT_FALSE(r.learn(a));
  EXPECT_TRUE(r.learn(b)) << "IDs that differ only in their last byte are two calculators";
  EXPECT_FALSE(r.learn(a));
  // Neither the zero ID nor a repeated one is stored, and new IDs are appended in the order they
  // are first seen.
  ASSERT_EQ(r.calcs().size(), 2u);
  EXPECT_EQ(r.calcs()[1].SID[4], 6);
}

/// A hub connection over a socket pair: what it writes, and what it logs.
class HubConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    hub_side_.reset(sv[1]);
    // The connection takes over this end of the pair; the test keeps the other to read from. A
    // failed assertion above would keep the test body from running.
    conn_.adopt(UniqueFd(sv[0]));
  }

  // Drains what has arrived so far. The connection is still open, so a blocking read would hang
  // once the data ran out; call this after `flush`.
  Bytes written() {
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = recv(hub_side_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.insert(out.end(), buf, buf + n);
    return out;
  }

  UniqueFd hub_side_;
  HubConnection conn_;
};

// Three checks yield one ID message, since the zero ID is ignored and the second `a` is already
// known. That message has no line in the output, because its lines belong to verbose mode.
TEST_F(HubConnectionTest, CalcIdOnceAndLines) {
  const uint8_t a[5] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E}, zero[5] = {};
  testing::internal::CaptureStdout();
  (void)conn_.checkcalc(zero);
  (void)conn_.checkcalc(a);
  (void)conn_.checkcalc(a);
  const uint8_t datalen[2] = {2, 0}, data[2] = {'h', 'i'};
  (void)conn_.sendframetoserver(zero, a, datalen, 2, data);
  (void)conn_.sendbroadcasttoserver(a, datalen, 2, data);
  EXPECT_EQ(conn_.flush(), Result::ok);
  logflush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Wrote 20 bytes to socket (frame msg)\n"
            "Wrote 20 bytes to socket (broadcast msg)\n");
  Bytes expected = vesktest::calcid_message(Bytes(a, a + 5));
  // A zero recipient does not turn this into a broadcast: the type byte follows the method called,
  // not the address.
  Bytes frame = hex("1100 66 FF89 0000000000 0A0B0C0D0E 0200 6869 2A");
  Bytes bcast = hex("1100 62 FF89 0000000000 0A0B0C0D0E 0200 6869 2A");
  expected.insert(expected.end(), frame.begin(), frame.end());
  expected.insert(expected.end(), bcast.begin(), bcast.end());
  EXPECT_EQ(written(), expected);
}

TEST(HubConnectionVerbose, Dumps) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd peer(sv[1]);
  vesktest::VerboseFor flag(true);
  HubConnection conn;
  conn.adopt(UniqueFd(sv[0]));
  const uint8_t rcpt[5] = {1, 2, 3, 4, 5}, sender[5] = {'A', 'B', 'C', 'D', 'E'};
  const uint8_t datalen[2] = {2, 0}, data[2] = {'h', 'i'};

  testing::internal::CaptureStdout();
  (void)conn.checkcalc(sender);
  (void)conn.sendframetoserver(rcpt, sender, datalen, 2, data);
  (void)conn.sendbroadcasttoserver(sender, datalen, 2, data);
  (void)conn.sendframetoserver(rcpt, sender, datalen, 0, data);
  EXPECT_EQ(conn.flush(), Result::ok);
  logflush();
  // A line break and a space, then each field's bytes ("%c " or a filler)
  // with one more space behind the field.
  const std::string ids = "\n " + std::string(5 * 2, ' ') + " " + "A B C D E " + " ";
  // Each byte takes two characters in a dump. Where a byte is not printable, the frame dump puts a
  // space and the broadcast dump a '?', so the recipient 1 to 5 appears as ten spaces. The last
  // frame has no data, which leaves out the data field and makes the message 18 bytes instead of
  // 20.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Sending calc ID 4142434445 to server\n"
            "Wrote 13 bytes to socket (connect msg)\n" +
                ids + std::string(2 * 2, ' ') + " " + "h i " + " " +
                "Sending frame data of length 2 to server\n"
                "Wrote 20 bytes to socket (frame msg)\n"
                "\n ? ? ? ? ?  A B C D E  ? ?  h i  \nBroadcasting data of length 2 to server\n"
                "Wrote 20 bytes to socket (broadcast msg)\n" +
                ids + std::string(2 * 2, ' ') + " " +
                "Sending frame data of length 0 to server\n"
                "Wrote 18 bytes to socket (frame msg)\n");
}

}  // namespace
