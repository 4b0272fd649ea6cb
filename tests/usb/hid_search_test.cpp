// Finding the bridge at start-up among the devices that share its vendor
// and product IDs, and what a bridge that is not there ends with.
#include <unistd.h>

#include <set>
#include <sstream>

#include "hid_fixture.h"

namespace vesktest {
namespace {

using vesksim::SimUsbDevice;
using vesksim::UsbOp;

constexpr const char* kFound =
    "USB HID device 'VeskBridge' by 'vesk.network' found and connected!\n";
constexpr const char* kNotFound = "error finding VeskBridge: The specified device was not found";
constexpr const char* kNotPlugged = "USB HID device not plugged in or not detected.";
constexpr const char* kCannotOpen = "Warning: cannot open USB device: ";

/// String descriptors the host asked a device for (the language list aside).
std::set<int> strings_read(const SimUsbDevice& d) {
  std::set<int> asked;
  for (const auto& s : d.control_log())
    if (s.request_type == 0x80 && s.request == 6 && (s.value >> 8) == 3 && (s.value & 0xFF))
      asked.insert(s.value & 0xFF);
  return asked;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Device {
  std::string maker;
  std::string product;
  bool opens = true;
  int failed_requests = 0;  // the first control requests stall
  std::set<int> strings;    // the string descriptors the host must read
};

struct SearchCase {
  const char* name;
  std::vector<Device> bus;       // in the order in which the scan meets them
  int taken;                     // the device in use, -1 for none
  std::vector<std::string> err;  // standard error, a prefix for each line
  bool no_bus = false;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

const Device kBridge = {"vesk.network", "VeskBridge", true, 0, {1, 2}};
const Device kUnopenable = {"vesk.network", "VeskBridge", false, 0, {}};

class Search : public HidFixture, public ::testing::WithParamInterface<SearchCase> {};

// Both strings are compared exactly; every device that is not taken is
// closed again; the code of the last candidate decides the message, and
// no bridge ends the run with status 0 before the hub is contacted.
TEST_P(Search, TakesTheBridgeByItsStrings) {
  const SearchCase& c = GetParam();
  std::vector<SimUsbDevice*> order;
  for (const Device& d : c.bus) order.push_back(&add_device(d.maker, d.product)->device());
  ASSERT_TRUE(arrange_on_bus(order));
  for (size_t i = 0; i < c.bus.size(); ++i) {
    if (!c.bus[i].opens) order[i]->unplug_at(UsbOp::Other);  // gone after the scan
    if (c.bus[i].failed_requests)
      order[i]->fail_next(UsbOp::Control, EIO, c.bus[i].failed_requests);
  }
  if (c.no_bus) {
    ASSERT_EQ(rmdir((testbed.root() + "/dev/bus/usb/001").c_str()), 0);
  }
  start();
  if (c.taken >= 0) {
    expect_join();
    ASSERT_TRUE(client->wait_for_out("Resolved hostname.\n", kHidWait));
    EXPECT_EQ(client->out().rfind(std::string(kFound) + "Resolved hostname.\n", 0), 0u)
        << client->out();
    // Written before the found line, but maybe not read from the pipe yet.
    if (!c.err.empty()) {
      EXPECT_TRUE(client->wait_for_err(c.err.back(), kHidWait));
    }
  } else {
    EXPECT_EQ(exit_status(), 0);
    EXPECT_FALSE(hub.accept(100));
  }
  std::vector<std::string> err = lines(client->err());
  ASSERT_EQ(err.size(), c.err.size()) << client->err();
  for (size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i].rfind(c.err[i], 0), 0u) << err[i];
  for (size_t i = 0; i < c.bus.size(); ++i) {
    EXPECT_EQ(strings_read(*order[i]), c.bus[i].strings) << "device " << i;
    // umockdev keeps its side of a failed open; the program has nothing to close.
    if (!c.bus[i].opens) continue;
    const int open = static_cast<int>(i) == c.taken;
    EXPECT_TRUE(
        SimUsbDevice::wait_until([&] { return order[i]->open_handles() == open; }, kHidWait))
        << "device " << i << " has " << order[i]->open_handles() << " open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hid, Search,
    ::testing::Values(
        SearchCase{
            "ForeignMakerFirst", {{"other.maker!", "VeskBridge", true, 0, {1}}, kBridge}, 1, {}},
        SearchCase{"ForeignProductFirst",
                   {{"vesk.network", "VeskBridgf", true, 0, {1, 2}}, kBridge},
                   1,
                   {}},
        SearchCase{"MakerDiffersInCase",
                   {{"Vesk.Network", "VeskBridge", true, 0, {1}}},
                   -1,
                   {kNotFound, kNotPlugged}},
        SearchCase{"UnopenableThenBridge", {kUnopenable, kBridge}, 1, {kCannotOpen}},
        SearchCase{"UnopenableAlone",
                   {kUnopenable},
                   -1,
                   {kCannotOpen, "error finding VeskBridge: Access to device denied", kNotPlugged}},
        // The foreign device's code replaces the failed open's.
        SearchCase{"UnopenableThenForeign",
                   {kUnopenable, {"other.maker!", "VeskBridge", true, 0, {1}}},
                   -1,
                   {kCannotOpen, kNotFound, kNotPlugged}},
        SearchCase{"ManufacturerUnreadable",
                   {{"vesk.network", "VeskBridge", true, 2, {1}}},
                   -1,
                   {"Warning: cannot query manufacturer for device: ",
                    "error finding VeskBridge: Communication error with device", kNotPlugged}},
        // libusb's own string read fails on the language list; the raw
        // request in US English still finds the bridge.
        SearchCase{"LanguageListStalls", {{"vesk.network", "VeskBridge", true, 1, {1, 2}}}, 0, {}},
        SearchCase{"EmptyBus", {}, -1, {kNotFound, kNotPlugged}},
        SearchCase{"NoBus", {}, -1, {kNotFound, kNotPlugged}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The start-up line names the product before the maker; a serial port
// given with -c is ignored with a warning.
TEST_F(HidFixture, FoundLineAndIgnoredSerialPort) {
  connect({"-c", "/dev/ttyUSB0"});
  ASSERT_TRUE(client->wait_for_out("Resolved hostname.\n", kHidWait));
  ASSERT_TRUE(client->wait_for_err("USBHID Bridge\n", kHidWait));
  EXPECT_EQ(client->out().rfind(std::string(kFound) + "Resolved hostname.\n", 0), 0u)
      << client->out();
  EXPECT_EQ(client->err(), "Warning: -c command-line option ignored for USBHID Bridge\n");
}

}  // namespace
}  // namespace vesktest
