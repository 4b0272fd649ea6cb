/*
 * Runs the real client as a child process between a scripted hub and a modelled Arduino, and
 * supplies the checks the serial tests share. SetUp() opens the Arduino's port first, because
 * start() needs its name for the command line; start() then launches the client and consumes its
 * join message, so next_message_is() begins with whatever follows. The output helpers work on
 * everything the client has printed since it started.
 */
#include "serial_fixture.h"

#include "hexdigits.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace vesktest {

std::vector<std::string> veskclient(std::vector<std::string> args) {
  return command_for(VESKCLIENT_PATH, std::move(args));
}

void SerialBridgeTest::SetUp() {
  std::string err;
  ASSERT_TRUE(arduino.start(&err)) << err;
}

void SerialBridgeTest::TearDown() {
  // Protocol errors become test failures before HasFailure() is asked, so they also bring out the
  // client's output below.
  for (const std::string& e : arduino.protocol_errors())
    ADD_FAILURE() << "the bridge broke the line protocol: " << e;
  // `bridge` is null when a test ended before start() launched the client.
  if (HasFailure() && bridge) {
    std::cerr << "--- veskclient stdout ---\n"
              << bridge->out().substr(0, 20000) << "\n--- veskclient stderr ---\n"
              << bridge->err().substr(0, 20000) << "\n";
  }
}

::testing::AssertionResult SerialBridgeTest::start(std::vector<std::string> extra,
                                                   const std::string& hubname,
                                                   const std::string& localname) {
  std::vector<std::string> args = {"-n", hubname,     "-l", localname,        "-c", arduino.port(),
                                   "-s", "127.0.0.1", "-p", hub.port_string()};
  args.insert(args.end(), extra.begin(), extra.end());
  bridge = std::make_unique<ChildProcess>(veskclient(args));
  if (!hub.accept(kWaitMs)) return ::testing::AssertionFailure() << "the bridge never connected";
  Bytes join = join_message(hubname, localname);
  Bytes got = hub.read(join.size(), kWaitMs);
  if (got != join) return ::testing::AssertionFailure() << "not the join message";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SerialBridgeTest::next_message_is(const Bytes& expected) {
  Bytes got = hub.read_message(kWaitMs);
  if (got == expected) return ::testing::AssertionSuccess();
  auto show = [](const Bytes& b) {
    std::string s;
    for (uint8_t x : b) {
      append_hex(&s, &x, 1);
      s += ' ';
    }
    return s.empty() ? std::string("(nothing)") : s;
  };
  return ::testing::AssertionFailure()
         << "hub got " << show(got) << "\n  expected " << show(expected);
}

bool SerialBridgeTest::wait_for_out_count(const std::string& text, size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The count covers the whole output so far, so `n` is a running total, not a number of new
  // matches.
  while (count_of(bridge->out(), text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line end still counts as a line.
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Drops the three header bytes, so `message` must have at least that many; {0, 0, 'f'} gives an
// empty body.
Bytes body_of(const Bytes& message) { return Bytes(message.begin() + 3, message.end()); }

}  // namespace vesktest
