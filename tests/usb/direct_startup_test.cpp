// Finding and opening the calculator at start-up.
#include "direct_fixture.h"

namespace vesktest {
namespace {

using vesksim::UsbOp;

constexpr const char* kFailed = "Failed to open Direct USB connection to calculator.\n";

// With -r one scan decides: no calculator, no hub connection, status 255.
TEST_F(DirectFixture, NoCalculatorWithRetryOffEndsTheRun) {
  start({"-r", "-v", "-c", "/dev/ttyS0"});
  EXPECT_EQ(exit_status(), 255);
  EXPECT_EQ(client->err(), std::string("Warning: -c command-line option ignored for Direct USB\n") +
                               kFailed + "Nulling device.\n");
  EXPECT_EQ(client->out().find("Info: Attempting"), std::string::npos);
  EXPECT_FALSE(hub.accept(100));
}

// Without -r the bridge waits for a calculator before it contacts the hub,
// and goes on as soon as one is plugged in.
TEST_F(DirectFixture, NoCalculatorWaitsUntilOneIsPluggedIn) {
  start({"-v"});
  ASSERT_TRUE(client->wait_for_out("Info: Attempting to find calculator.  Press CTRL-C to abort.\n",
                                   kWait));
  EXPECT_FALSE(hub.accept(700));
  EXPECT_EQ(client->err().find(kFailed), std::string::npos);
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  expect_join();
  EXPECT_TRUE(err_has("Direct USB connection created successfully.\n"));
  hub.send(frame_message('f', idbytes(kCalc), idbytes(kPeer), hex("11")));
  EXPECT_EQ(at_calculator(),
            on_the_cable(frame_message('f', idbytes(kCalc), idbytes(kPeer), hex("11"))));
}

struct BusCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint16_t>> devices;  // vendor, product
  int opened;  // index of the device that must be opened, -1 for none
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class WhichDevice : public DirectFixture, public ::testing::WithParamInterface<BusCase> {};

// Only TI's two TI-84 Plus product IDs are opened; any other TI product,
// and the right product ID under another vendor, is passed over.
TEST_P(WhichDevice, OnlyTheTi84PlusModelsAreOpened) {
  for (auto [vendor, product] : GetParam().devices) {
    vesksim::UsbDeviceInfo info = vesksim::ti_calculator_info(product);
    info.vendor = vendor;
    others.push_back(std::make_unique<vesksim::SimUsbDevice>(&testbed, info));
    std::string err;
    ASSERT_TRUE(others.back()->plug(&err)) << err;
  }
  start({"-r"});
  if (GetParam().opened < 0) {
    EXPECT_EQ(exit_status(), 255);
    EXPECT_EQ(client->err(), kFailed);
  } else {
    expect_join();
  }
  for (size_t i = 0; i < others.size(); ++i)
    EXPECT_EQ(others[i]->count(UsbOp::ClaimInterface), static_cast<int>(i) == GetParam().opened)
        << "device " << i;
  client.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Direct, WhichDevice,
    ::testing::Values(
        BusCase{"OtherTiProducts", {{0x0451, 0xE001}, {0x0451, 0xE004}, {0x0451, 0xE012}}, -1},
        BusCase{"OtherVendor", {{0x0452, 0xE003}, {0x0451, 0x0000}}, -1},
        BusCase{"Ti84Plus", {{0x0451, 0xE004}, {0x0451, 0xE003}}, 1},
        BusCase{"SilverEdition", {{0x0451, 0xE012}, {0x0451, 0xE008}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The node goes between the bus scan and the open, as it does for a user
// without the rights to it: the library still hands back a handle, and the
// first request on it fails. The user is told to check permissions.
TEST_F(DirectFixture, CalculatorThatCannotBeOpenedSaysCheckPermissions) {
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  calc.device().unplug_at(UsbOp::Other);
  start({});
  EXPECT_EQ(exit_status(), 255);
  EXPECT_NE(client->err().find("Calculator found but could not be opened, check permissions.\n"
                               "Failed to open Direct USB connection to calculator.\n"),
            std::string::npos)
      << client->err();
  EXPECT_EQ(client->out().find("usb_set_configuration"), std::string::npos) << client->out();
  EXPECT_FALSE(hub.accept(100));
}

struct OpenFailure {
  const char* name;
  UsbOp op;
  const char* line;  // the access layer's line
  bool on_stdout;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class StartupOpenFails : public DirectFixture, public ::testing::WithParamInterface<OpenFailure> {};

// A calculator that is found but cannot be configured or claimed ends the
// run at once, also without -r; the handle it left is released and closed.
TEST_P(StartupOpenFails, EndsTheRunEvenWithRetry) {
  calc.device().fail_next(GetParam().op, EBUSY, 1000);
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  start({"-v"});
  EXPECT_EQ(exit_status(), 255);
  const std::string& text = GetParam().on_stdout ? client->out() : client->err();
  EXPECT_NE(text.find(GetParam().line), std::string::npos) << text;
  EXPECT_NE(client->err().find(std::string(kFailed) + "Nulling device.\n"), std::string::npos)
      << client->err();
  EXPECT_EQ(client->err().find("Calculator found but"), std::string::npos);
  EXPECT_EQ(calc.device().count(GetParam().op), 1);
  EXPECT_EQ(calc.device().count(UsbOp::ReleaseInterface), 1);
  EXPECT_FALSE(hub.accept(100));
}

INSTANTIATE_TEST_SUITE_P(Direct, StartupOpenFails,
                         ::testing::Values(OpenFailure{"Configure", UsbOp::SetConfiguration,
                                                       "usb_set_configuration (", true},
                                           OpenFailure{"Claim", UsbOp::ClaimInterface,
                                                       "usb_claim_interface error ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesktest
