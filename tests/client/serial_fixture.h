#ifndef VESK_TEST_SERIAL_FIXTURE_H
#define VESK_TEST_SERIAL_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arduino_thread.h"
#include "process.h"
#include "scripted_hub.h"

namespace vesktest {

// Bounds against hangs only: the suite runs in parallel, under sanitizers
// and under an emulator, so they are far above what a run needs.
constexpr int kWaitMs = 15000;
/// How long "nothing more happens" is watched for.
constexpr int kQuietMs = 300;

/// A run of the real veskclient between a test's hub on 127.0.0.1 and a
/// modelled Arduino on a pseudo-terminal.
class SerialBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Starts veskclient -n hub -l me -c <pty> -s 127.0.0.1 -p <hub> and
  /// `extra`, takes its connection and checks its join message.
  ::testing::AssertionResult start(std::vector<std::string> extra = {},
                                   const std::string& hubname = "hub",
                                   const std::string& localname = "me");

  /// Reads the next hub message and compares it with `expected`.
  ::testing::AssertionResult next_message_is(const Bytes& expected);

  /// Waits until `text` has appeared `n` times on the bridge's standard
  /// output.
  bool wait_for_out_count(const std::string& text, size_t n, int timeout_ms = kWaitMs);

  vesksim::ArduinoThread arduino;
  ScriptedHub hub;
  std::unique_ptr<ChildProcess> bridge;
};

/// The veskclient command line for `args`, ready for ChildProcess.
std::vector<std::string> veskclient(std::vector<std::string> args);

size_t count_of(const std::string& text, const std::string& part);

/// The lines of `text` that start with `prefix`, without their line ends.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

/// A frame message's body, as the bridge must deliver it down the line.
Bytes body_of(const Bytes& message);

}  // namespace vesktest

#endif
