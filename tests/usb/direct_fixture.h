#ifndef VESK_TEST_DIRECT_FIXTURE_H
#define VESK_TEST_DIRECT_FIXTURE_H

// The real veskclient with -d direct, on a USB testbed with a simulated
// TI-84 Plus and a scripted hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "scripted_hub.h"
#include "ti84.h"

namespace vesktest {

/// Generous bounds against hangs; nothing is timed.
constexpr int kWait = 15000;

using Id = std::array<uint8_t, 5>;
constexpr Id kCalc = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr Id kPeer = {0x01, 0x02, 0x03, 0x04, 0x05};
constexpr Id kAll = {0, 0, 0, 0, 0};

inline Bytes idbytes(const Id& id) { return Bytes(id.begin(), id.end()); }

/// What a hub message's frame looks like on the calculator's cable: the
/// message without header, marker and trailer.
Bytes on_the_cable(const Bytes& hub_message);

class DirectFixture : public ::testing::Test {
 protected:
  DirectFixture();
  ~DirectFixture() override;

  /// Starts veskclient -d direct against the scripted hub with `args`
  /// added; `extra_env` on top of the testbed's environment.
  void start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});
  /// Waits for the connection and checks the join message.
  void expect_join();
  /// start() and expect_join() with the calculator plugged in first.
  void connect(std::vector<std::string> args = {});

  /// The next message at the hub is `message`, after the announcement of
  /// `sender` when it is new.
  void expect_at_hub(const Bytes& message, bool new_sender = false, const Id& sender = kCalc);

  /// The next transfer that reaches the calculator; empty when none comes.
  Bytes at_calculator(int timeout_ms = kWait);

  int exit_status(int timeout_ms = kWait) { return client->wait(timeout_ms); }
  bool err_has(const std::string& text, int timeout_ms = kWait) {
    return client->wait_for_err(text, timeout_ms);
  }
  static int occurrences(const std::string& text, const std::string& what);

  vesksim::UsbTestbed testbed;
  vesksim::Ti84Calculator calc{&testbed};
  /// More devices on the bus, for the tests that need them.
  std::vector<std::unique_ptr<vesksim::SimUsbDevice>> others;
  ScriptedHub hub;
  std::unique_ptr<ChildProcess> client;
};

}  // namespace vesktest

#endif
