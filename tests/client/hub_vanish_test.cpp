// A hub machine that vanishes without closing the connection (its network
// gone, no FIN, no reset) ends the bridge's run within about a minute, with
// the socket error the bridge reports for any broken hub connection. The
// real binary in one network namespace, a hub in another, a veth pair
// between them that the test takes down. Needs root and `ip`; skipped
// otherwise. Each case takes about half a minute.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arduino_thread.h"
#include "process.h"
#include "serial_fixture.h"

namespace vesktest {
namespace {

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// Namespaces B (the bridge) and H (the hub), joined by one veth pair.
class TwoHosts {
 public:
  TwoHosts() {
    const std::string id = std::to_string(getpid());
    b_ = "vesk-b-" + id;
    h_ = "vesk-h-" + id;
    const std::string vb = "vkb" + id, vh = "vkh" + id;
    ok_ =
        sh("ip netns add " + b_) && sh("ip netns add " + h_) &&
        sh("ip link add " + vb + " netns " + b_ + " type veth peer name " + vh + " netns " + h_) &&
        sh(in_b("ip addr add 10.231.0.1/30 dev " + vb)) &&
        sh(in_h("ip addr add 10.231.0.2/30 dev " + vh)) && sh(in_b("ip link set " + vb + " up")) &&
        sh(in_h("ip link set " + vh + " up")) && sh(in_b("ip link set lo up")) &&
        sh(in_h("ip link set lo up"));
    vh_ = vh;
  }
  ~TwoHosts() {
    // What runs in them was started here; then the namespaces go, and the
    // veth pair with them.
    for (const std::string& ns : {b_, h_}) {
      sh("ip netns pids " + ns + " | xargs -r kill -9");
      sh("ip netns del " + ns);
    }
  }
  bool ok() const { return ok_; }
  const std::string& b() const { return b_; }
  const std::string& h() const { return h_; }
  std::string in_b(const std::string& c) const { return "ip netns exec " + b_ + " " + c; }
  std::string in_h(const std::string& c) const { return "ip netns exec " + h_ + " " + c; }
  /// The hub's machine drops off the network: nothing it sends or takes
  /// crosses any more, and nobody says so.
  bool pull_hub_cable() const { return sh(in_h("ip link set " + vh_ + " down")); }

 private:
  std::string b_, h_, vh_;
  bool ok_ = false;
};

struct VanishCase {
  const char* name;
  bool frame_outstanding;  // a frame sent after the hub vanished, never acknowledged
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class HubVanishes : public ::testing::TestWithParam<VanishCase> {};

TEST_P(HubVanishes, RunEndsThroughTheSocketError) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoHosts hosts;
  if (!hosts.ok()) GTEST_SKIP() << "no network namespaces here";
  // The hub: takes connections and reads them, never closes.
  ASSERT_TRUE(
      sh(hosts.in_h("socat -u TCP-LISTEN:4295,bind=10.231.0.2,reuseaddr,fork "
                    "OPEN:/dev/null </dev/null &")));
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = sh(hosts.in_h("bash -c 'ss -ltn | grep -q 10.231.0.2:4295'"));
    if (!listening) usleep(50000);
  }
  ASSERT_TRUE(listening) << "the hub did not start";

  vesksim::ArduinoThread arduino;
  std::string err;
  ASSERT_TRUE(arduino.start(&err)) << err;
  std::vector<std::string> command = {"ip", "netns", "exec", hosts.b()};
  for (const std::string& a :
       veskclient({"-n", "hub", "-l", "me", "-c", arduino.port(), "-s", "10.231.0.2"}))
    command.push_back(a);
  ChildProcess bridge(command);
  ASSERT_TRUE(bridge.wait_for_out("Wrote 10 bytes to socket (join msg)\n", kWaitMs));

  ASSERT_TRUE(hosts.pull_hub_cable());
  const auto pulled = std::chrono::steady_clock::now();
  if (GetParam().frame_outstanding) {
    arduino.write_text("|0102030405.0A0B0C0D0E,0100:41>\n");
    ASSERT_TRUE(bridge.wait_for_out("Wrote 19 bytes to socket (frame msg)\n", kWaitMs));
  }
  // A bound against hangs: without keep-alive and the user time-out this
  // would take a quarter of an hour or for ever.
  EXPECT_EQ(bridge.wait(120000), 255);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pulled).count();
  // The errno says how the network failed (timed out, host unreachable).
  EXPECT_EQ(bridge.err().rfind("Fatal socket error probing for incoming data: -1,", 0), 0u)
      << bridge.err();
  EXPECT_LT(took, 90) << "noticed within about a minute";
}

INSTANTIATE_TEST_SUITE_P(Hub, HubVanishes,
                         ::testing::Values(VanishCase{"Idle", false},
                                           VanishCase{"FrameOutstanding", true}),
                         [](const ::testing::TestParamInfo<VanishCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace vesktest
