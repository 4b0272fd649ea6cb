// What -v adds to the log of a run over the serial link, text for text.
#include "serial_fixture.h"

namespace vesktest {
namespace {

TEST_F(SerialBridgeTest, VerboseDumpsOfFrameBroadcastAndDelivery) {
  ASSERT_TRUE(start({"-v"}));
  EXPECT_TRUE(bridge->wait_for_err("Socket #", kWaitMs));

  const Bytes sender = {'A', 'B', 'C', 'D', 'E'};
  const Bytes recipient = {0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes zero(5, 0);
  arduino.write_text("|4142434445.0102030405,0200:6869>\n");
  ASSERT_TRUE(next_message_is(calcid_message(sender)));
  ASSERT_TRUE(next_message_is(frame_message('f', recipient, sender, {'h', 'i'})));
  arduino.write_text("|4142434445.0000000000,0200:6869>\n");
  ASSERT_TRUE(next_message_is(frame_message('b', zero, sender, {'h', 'i'})));
  ASSERT_TRUE(bridge->wait_for_out("(broadcast msg)\n\n", kWaitMs));

  hub.send(frame_message('f', recipient, sender, {'h', 'i'}));
  ASSERT_TRUE(arduino.wait_for_deliveries(1, kWaitMs));
  ASSERT_TRUE(bridge->wait_for_out("to bridge\n", kWaitMs));

  const std::string expected =
      "Resolved hostname.\n"
      "Wrote 10 bytes to socket (join msg)\n"
      // The frame: the text echoed as it is parsed, the announcement at its
      // end marker, the dump with its fields set apart, its line end.
      "|4142434445.0102030405,0200:6869>"
      "Sending calc ID 4142434445 to server\n"
      "Wrote 13 bytes to socket (connect msg)\n"
      // line break, one space, then recipient, sender, length and data, each
      // byte as "%c " or two spaces, each field followed by one more space
      "\n "
      "          "
      " "
      "A B C D E "
      " "
      "    "
      " "
      "h i "
      " "
      "Sending frame data of length 2 to server\n"
      "Wrote 20 bytes to socket (frame msg)\n"
      "\n"
      // The broadcast: "? " for what is not printable, and no announcement.
      "|4142434445.0000000000,0200:6869>"
      "\n "
      "? ? ? ? ? "
      " "
      "A B C D E "
      " "
      "? ? "
      " "
      "h i "
      " "
      "\nBroadcasting data of length 2 to server\n"
      "Wrote 20 bytes to socket (broadcast msg)\n"
      "\n"
      // The delivery: its chunk, then the dump of the whole body.
      "Received message of length 20 from server.\n"
      "Wrote 35 more (35 total) of 17 bytes\n"
      ">> FF8901020304054142434445020068692As\n"
      "Sent 17 of 17 bytes and ack, waiting for ack\n"
      "Received ack (backbuf contains 0 characters)\n"
      "FF89 0102030405 4142434445 0200 6869 2A\n"
      "? ?  ? ? ? ? ?  A B C D E  ? ?  h i  * \n"
      "Wrote frame, type 'f', size '17', to bridge\n";
  EXPECT_EQ(bridge->out(), expected);
}

}  // namespace
}  // namespace vesktest
