// The simulated peers as a person runs them by hand: the simulated Arduino
// bridge's calculators are heard by the first bridge that opens its port and
// by every later one, under names that differ between two simulators; and
// every simulator's -h answers with its usage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "scripted_hub.h"

using vesktest::Bytes;
using vesktest::ChildProcess;
using vesktest::command_for;

namespace {

constexpr int kWaitMs = 20000;

/// The text after `label` up to the end of its line, once it has appeared.
std::string line_after(ChildProcess& p, const std::string& label) {
  if (!p.wait_for_out(label, kWaitMs)) return "";
  for (int i = 0; i < 2000; ++i) {
    std::string out = p.out();
    size_t at = out.find(label) + label.size();
    size_t end = out.find('\n', at);
    if (end != std::string::npos) return out.substr(at, end - at);
    usleep(10000);
  }
  return "";
}

/// A bridge on `port` joined to a hub the test plays; true once the hub has
/// got a frame holding each of `texts`.
bool hears(const std::string& port, const std::vector<std::string>& texts) {
  vesktest::ScriptedHub hub;
  ChildProcess bridge(command_for(VESK_CLIENT_PATH, {"-n", "club", "-l", "desk", "-c", port, "-s",
                                                     "127.0.0.1", "-p", hub.port_string()}));
  if (!hub.accept(kWaitMs)) return false;
  std::string seen;
  for (;;) {
    Bytes m = hub.read_message(kWaitMs);
    if (m.empty()) {
      ADD_FAILURE() << "the hub got, in its messages:\n" << seen << "\nbridge: " << bridge.err();
      return false;
    }
    seen.append(m.begin(), m.end());
    bool all = true;
    for (const std::string& t : texts) all = all && seen.find(t) != std::string::npos;
    if (all) return true;
  }
}

TEST(SimArduino, CalculatorsGreetEachBridgeThatOpensThePort) {
  ChildProcess sim(command_for(VESK_SIM_ARDUINO_PATH, {"-n", "2", "-i", "50"}));
  const std::string port = line_after(sim, "Simulated Arduino bridge on ");
  ASSERT_FALSE(port.empty()) << sim.out() << sim.err();
  ASSERT_TRUE(sim.wait_for_out("Waiting for a bridge to open " + port, kWaitMs)) << sim.out();
  // The default names come from the port, so a second simulator's differ.
  const std::string name = "pts" + port.substr(port.rfind('/') + 1) + "-CALC";
  ASSERT_TRUE(sim.wait_for_out("  " + name + "1  ", kWaitMs)) << sim.out();
  const std::vector<std::string> hellos = {"hello from " + name + "1", "hello from " + name + "2"};
  EXPECT_TRUE(hears(port, hellos)) << sim.out();
  EXPECT_TRUE(hears(port, hellos)) << "the second bridge on the port\n" << sim.out();

  ChildProcess named(command_for(VESK_SIM_ARDUINO_PATH, {"-n", "1", "-i", "50", "-p", "DESK"}));
  const std::string other = line_after(named, "Simulated Arduino bridge on ");
  ASSERT_FALSE(other.empty()) << named.out();
  EXPECT_NE(other, port);
  EXPECT_TRUE(hears(other, {"hello from DESK1"})) << named.out();
}

TEST(Simulators, HelpPrintsTheUsageAndSucceeds) {
  std::vector<std::string> programs = {VESK_SIM_ARDUINO_PATH, VESK_DEMO_PATH};
#ifdef VESK_SIM_TI84_PATH
  programs.push_back(VESK_SIM_TI84_PATH);
#endif
  for (const std::string& program : programs) {
    ChildProcess p(command_for(program, {"-h"}));
    EXPECT_EQ(p.wait(kWaitMs), 0) << program;
    EXPECT_NE(p.out().find("Usage: "), std::string::npos) << program << ": " << p.out();
  }
}

}  // namespace
