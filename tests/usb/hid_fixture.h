#ifndef VESK_TEST_HID_FIXTURE_H
#define VESK_TEST_HID_FIXTURE_H

// The real veskclient with -d usb, on a USB testbed with a simulated HID
// bridge and a scripted hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "scripted_hub.h"
#include "veskbridge.h"

namespace vesktest {

/// Generous bounds against hangs; nothing is timed.
constexpr int kHidWait = 15000;

using vesksim::CalcId;
constexpr CalcId kLocal = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};   // behind the bridge
constexpr CalcId kRemote = {0x01, 0x02, 0x03, 0x04, 0x05};  // behind another bridge
constexpr CalcId kEveryone = {0, 0, 0, 0, 0};

inline Bytes id_bytes(const CalcId& id) { return Bytes(id.begin(), id.end()); }

/// Data bytes 1, 8, 15, ...: no two neighbours alike, so a shifted copy shows.
Bytes counting_bytes(size_t n);

/// The hub message for a frame; `data` of any length (the length field
/// follows it, the trailer is there).
Bytes hub_frame(char type, const CalcId& recipient, const CalcId& sender, const Bytes& data);

/// The 300-byte report the host must send for `hub_message` under
/// `sequence`: report ID, length, sequence number, the message from its
/// recipient on with sender and recipient swapped and without the trailer,
/// zeros behind.
Bytes report_for(const Bytes& hub_message, uint8_t sequence);

/// The frame a calculator sends up.
vesksim::SimFrame calc_says(const CalcId& sender, const CalcId& recipient, const Bytes& data);

class HidFixture : public ::testing::Test {
 protected:
  HidFixture();
  ~HidFixture() override;

  /// Starts veskclient -d usb against the scripted hub with `args` added;
  /// `extra_env` on top of the testbed's environment (a second LD_PRELOAD
  /// goes behind umockdev's).
  void start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});
  /// Waits for the connection and checks the join message.
  void expect_join();
  /// Plugs the bridge in, starts veskclient and waits for it to join.
  void connect(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});

  /// The next message at the hub is `message`, after the announcement of
  /// `sender` when it is new.
  void expect_at_hub(const Bytes& message, bool new_sender = false, const CalcId& sender = kLocal);

  /// Another device on the bus with the bridge's IDs.
  vesksim::VeskBridge* add_device(const std::string& manufacturer, const std::string& product);
  /// Plugs the devices in again until a scan meets them in this order.
  bool arrange_on_bus(const std::vector<vesksim::SimUsbDevice*>& order);

  int exit_status(int timeout_ms = kHidWait) { return client->wait(timeout_ms); }
  bool err_has(const std::string& text, int timeout_ms = kHidWait) {
    return client->wait_for_err(text, timeout_ms);
  }

  vesksim::UsbTestbed testbed;
  vesksim::VeskBridge bridge{&testbed};
  std::vector<std::unique_ptr<vesksim::VeskBridge>> others;
  ScriptedHub hub;
  std::unique_ptr<ChildProcess> client;  // last: ends before the devices go
};

}  // namespace vesktest

#endif
