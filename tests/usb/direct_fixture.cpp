/*
 * Drives the real client between a simulated calculator and a scripted hub, and checks what
 * arrives at each end. connect() plugs in the calculator, starts the client, takes its join
 * message and waits for the line that reports the USB connection. After that, tests send on one
 * side and compare on the other.
 */
#include "direct_fixture.h"

#include <cstdlib>

namespace vesktest {

namespace {

/// A child under a preload must not refuse to start under AddressSanitizer.

}  // namespace

Bytes on_the_cable(const Bytes& m) {
  // Skips three header and two marker bytes, then leaves marker and trailer out of the length. Two
  // data bytes mean length 17 and 14 bytes on the cable.
  size_t length = m[0] | (m[1] << 8);
  return Bytes(m.begin() + 5, m.begin() + 5 + (length - 3));
}

DirectFixture::DirectFixture() {
  // A constructor cannot use ASSERT macros, which return a value-less statement; this failure is
  // recorded and the test body still runs.
  if (!testbed.ok()) ADD_FAILURE() << testbed.error();
}

// Members go in reverse order, so the client process ends before the hub, calculator and testbed
// it uses.
DirectFixture::~DirectFixture() = default;

void DirectFixture::start(std::vector<std::string> args, std::vector<std::string> extra_env) {
  std::vector<std::string> cmd = {"-d",   "direct", "-n",        "hub1", "-l",
                                  "desk", "-s",     "127.0.0.1", "-p",   hub.port_string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::vector<std::string> env = testbed.child_env(extra_env);
  client = std::make_unique<ChildProcess>(command_for(VESKCLIENT_PATH, cmd), env);
}

void DirectFixture::expect_join() {
  // A failed ASSERT leaves only this function, so connect() still goes on to its own check.
  ASSERT_TRUE(hub.accept(kWait)) << client->err();
  EXPECT_EQ(hub.read(join_message("hub1", "desk").size(), kWait), join_message("hub1", "desk"));
}

void DirectFixture::connect(std::vector<std::string> args) {
  std::string err;
  ASSERT_TRUE(calc.plug(&err)) << err;
  start(std::move(args));
  expect_join();
  ASSERT_TRUE(err_has("Direct USB connection created successfully.\n")) << client->err();
}

void DirectFixture::expect_at_hub(const Bytes& message, bool new_sender, const Id& sender) {
  if (new_sender) {
    EXPECT_EQ(hub.read_message(kWait), calcid_message(idbytes(sender)));
  }
  // The text after this is built only on a mismatch, with the client's output cut to its last 3000
  // characters.
  EXPECT_EQ(hub.read_message(kWait), message)
      << client->err() << "DEBUG unread=" << calc.unread()
      << " inflight=" << calc.device().in_in_flight()
      << " reaps=" << calc.device().count(vesksim::UsbOp::Reap)
      << " submits=" << calc.device().count(vesksim::UsbOp::SubmitIn)
      << " discards=" << calc.device().count(vesksim::UsbOp::Discard) << "\nOUT:"
      << client->out().substr(client->out().size() > 3000 ? client->out().size() - 3000 : 0);
}

Bytes DirectFixture::at_calculator(int timeout_ms) {
  Bytes t;
  calc.receive(&t, timeout_ms);
  return t;
}

int DirectFixture::occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace vesktest
