// The simulated devices as other USB software sees them: lsusb lists them
// with their strings, and a libusb-1.0 program reads their strings and
// status through control URBs and a long transfer in 64-byte pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "ti84.h"
#include "usbtestbed.h"
#include "veskbridge.h"

namespace vesktest {
namespace {

using vesksim::Bytes;

constexpr int kWait = 30000;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(OtherUsbSoftware, LsusbListsEachDeviceWithItsStrings) {
  vesksim::UsbTestbed testbed;
  ASSERT_TRUE(testbed.ok()) << testbed.error();
  vesksim::Ti84Calculator plus(&testbed), silver(&testbed, vesksim::kTi84PlusSE);
  vesksim::VeskBridge bridge(&testbed);
  std::string err;
  ASSERT_TRUE(plus.plug(&err) && silver.plug(&err) && bridge.plug(&err)) << err;
  struct Case {
    const char* id;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"0451:e003",
       {"idVendor           0x0451", "idProduct          0xe003",
        "iManufacturer           1 Texas Instruments Incorporated\n",
        "iProduct                2 TI-84 Plus\n", "bEndpointAddress     0x81  EP 1 IN",
        "Device Status:     0x0000"}},
      {"0451:e008", {"iProduct                2 TI-84 Plus Silver Edition\n"}},
      {"16c0:05df",
       {"iManufacturer           1 vesk.network\n", "iProduct                2 VeskBridge\n",
        "Transfer Type            Interrupt", "Device Status:     0x0000"}},
  };
  for (const Case& c : cases) {
    ChildProcess lsusb({"lsusb", "-v", "-d", c.id}, testbed.child_env());
    EXPECT_EQ(lsusb.wait(kWait), 0) << c.id << "\n" << lsusb.err();
    for (const std::string& line : c.lines)
      EXPECT_TRUE(has(lsusb.out(), line)) << c.id << " lacks: " << line << "\n" << lsusb.out();
  }
}

// A real 64-byte endpoint delivers a transfer longer than the read in as
// many reads as it takes; the simulated calculator does too.
TEST(OtherUsbSoftware, ALongTransferComesWholeInPieces) {
  vesksim::UsbTestbed testbed;
  ASSERT_TRUE(testbed.ok()) << testbed.error();
  vesksim::Ti84Calculator calc(&testbed);
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  Bytes data(190);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes frame = vesksim::calc_frame({1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, data);
  ASSERT_EQ(frame.size(), 202u);  // three whole packets and a short one
  calc.send(frame);
  ChildProcess reader({LIBUSB1_READER_PATH, "0451", "e003", "81", "64"}, testbed.child_env());
  EXPECT_EQ(reader.wait(kWait), 0) << reader.err();
  EXPECT_TRUE(has(reader.out(), "manufacturer: Texas Instruments Incorporated\n")) << reader.out();
  EXPECT_TRUE(has(reader.out(), "product: TI-84 Plus\n")) << reader.out();
  EXPECT_TRUE(has(reader.out(), "status: 0000\n")) << reader.out();
  EXPECT_TRUE(has(reader.out(), "unknown request: stalled\n")) << reader.out();
  EXPECT_TRUE(has(reader.out(), "transfer: " + vesksim::hexstring(frame) + "\n")) << reader.out();
  EXPECT_EQ(calc.unread(), 0u);
}

}  // namespace
}  // namespace vesktest
