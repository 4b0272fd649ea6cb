#include "hid_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

namespace vesktest {

namespace {

/// A child under a preload must not refuse to start under AddressSanitizer.

}  // namespace

Bytes counting_bytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

Bytes hub_frame(char type, const CalcId& recipient, const CalcId& sender, const Bytes& data) {
  size_t length = 2 + 5 + 5 + 2 + data.size() + 1;
  Bytes m = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(type), 0xFF, 0x89};
  m.insert(m.end(), recipient.begin(), recipient.end());
  m.insert(m.end(), sender.begin(), sender.end());
  m.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  m.push_back(static_cast<uint8_t>(data.size() >> 8));
  m.insert(m.end(), data.begin(), data.end());
  m.push_back('*');
  return m;
}

Bytes report_for(const Bytes& m, uint8_t sequence) {
  size_t length = m[0] | (m[1] << 8);
  Bytes r(300, 0);
  r[0] = length < 34 ? 2 : 3;
  r[1] = m[0];
  r[2] = m[1];
  r[3] = sequence;
  std::copy(m.begin() + 5, m.begin() + 5 + static_cast<long>(length - 3), r.begin() + 4);
  std::swap_ranges(r.begin() + 4, r.begin() + 9, r.begin() + 9);
  return r;
}

vesksim::SimFrame calc_says(const CalcId& sender, const CalcId& recipient, const Bytes& data) {
  vesksim::SimFrame f;
  f.sender = sender;
  f.recipient = recipient;
  f.data = data;
  return f;
}

HidFixture::HidFixture() {
  if (!testbed.ok()) ADD_FAILURE() << testbed.error();
}

HidFixture::~HidFixture() {
  // The devices go only once umockdev has seen the program's descriptors
  // close; a device torn down under an open descriptor makes it complain.
  client.reset();
  vesksim::SimUsbDevice::wait_until(
      [&] {
        int n = bridge.device().open_handles();
        for (auto& d : others) n += d->device().open_handles();
        return n == 0;
      },
      kHidWait);
}

void HidFixture::start(std::vector<std::string> args, std::vector<std::string> extra_env) {
  std::vector<std::string> cmd = {"-d",   "usb", "-n",        "hub1", "-l",
                                  "desk", "-s",  "127.0.0.1", "-p",   hub.port_string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<std::string> env = testbed.child_env(extra_env);
  client = std::make_unique<ChildProcess>(command_for(VESKCLIENT_PATH, cmd), env);
}

void HidFixture::expect_join() {
  ASSERT_TRUE(hub.accept(kHidWait)) << client->err();
  EXPECT_EQ(hub.read(join_message("hub1", "desk").size(), kHidWait), join_message("hub1", "desk"));
}

void HidFixture::connect(std::vector<std::string> args, std::vector<std::string> extra_env) {
  std::string err;
  ASSERT_TRUE(bridge.plug(&err)) << err;
  start(std::move(args), std::move(extra_env));
  expect_join();
}

void HidFixture::expect_at_hub(const Bytes& message, bool new_sender, const CalcId& sender) {
  if (new_sender) {
    EXPECT_EQ(hub.read_message(kHidWait), calcid_message(id_bytes(sender)));
  }
  EXPECT_EQ(hub.read_message(kHidWait), message) << client->err();
}

vesksim::VeskBridge* HidFixture::add_device(const std::string& manufacturer,
                                            const std::string& product) {
  others.push_back(std::make_unique<vesksim::VeskBridge>(&testbed, manufacturer, product));
  std::string err;
  EXPECT_TRUE(others.back()->plug(&err)) << err;
  return others.back().get();
}

bool HidFixture::arrange_on_bus(const std::vector<vesksim::SimUsbDevice*>& order) {
  // libusb 0.1 meets a bus's devices in the order in which the bus folder
  // lists their nodes, and the file system picks that order: creation
  // order, newest first, or a hash of the name (ext4). New device numbers
  // give new names; plugging in again, forwards or backwards, settles the
  // first two kinds at once and the third by chance.
  auto listed = [&] {
    std::vector<vesksim::SimUsbDevice*> seen;
    std::string bus = testbed.root() + "/dev/bus/usb/001";
    DIR* dir = opendir(bus.c_str());
    if (!dir) return seen;
    while (dirent* e = readdir(dir)) {
      for (auto* d : order)
        if (d->node() == "/dev/bus/usb/001/" + std::string(e->d_name)) seen.push_back(d);
    }
    closedir(dir);
    return seen;
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (listed() == order) return true;
    std::vector<vesksim::SimUsbDevice*> replug = order;
    if (attempt % 2) std::reverse(replug.begin(), replug.end());
    for (auto* d : replug) {
      d->unplug();
      if (!d->plug()) return false;
    }
  }
  return false;
}

}  // namespace vesktest
