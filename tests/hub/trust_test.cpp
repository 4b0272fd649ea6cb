// What one hostile client can and cannot do to the bridges beside it, on
// the real veskhub over TCP. Two loopback addresses play two peers:
// 127.0.0.1 the honest bridges, 127.0.0.2 the other one.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hub_client.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B");
const char* const OTHER = "127.0.0.2";

Bytes f(const Bytes& to, const Bytes& from, std::string text) {
  return frame_message('f', to, from, Bytes(text.begin(), text.end()));
}
Bytes cat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::unique_ptr<HubClient> bridge(RunningHub& hub, const std::string& name, const Bytes& id,
                                  const char* source = "127.0.0.1") {
  auto c = std::make_unique<HubClient>(hub.port(), 0, source);
  EXPECT_TRUE(c->send(cat({join_message("lab", name), calcid_message(id)})));
  EXPECT_TRUE(hub.logged("join \"lab\"/\"" + name + "\""));
  return c;
}

TEST(Trust, AStolenIdGoesBackWithItsOwnersNextFrameAndWhenTheThiefLeaves) {
  RunningHub hub;
  auto alice = bridge(hub, "alice", A);
  auto bob = bridge(hub, "bob", B);
  auto thief = bridge(hub, "mallory", A, OTHER);
  EXPECT_TRUE(
      hub.logged("calculator 0A0A0A0A0A in hub \"lab\" moved from \"alice\" to \"mallory\""));
  ASSERT_TRUE(bob->send(f(A, B, "stolen")));
  EXPECT_EQ(thief->read_message(), f(A, B, "stolen"));

  // The owner's bridge announced A once and never again; its next frame
  // from A is enough.
  ASSERT_TRUE(alice->send(f(B, A, "mine")));
  EXPECT_EQ(bob->read_message(), f(B, A, "mine"));
  ASSERT_TRUE(bob->send(f(A, B, "back")));
  EXPECT_EQ(alice->read_message(), f(A, B, "back"));

  // Stolen again, and the thief leaves with it: it returns to its owner.
  ASSERT_TRUE(thief->send(calcid_message(A)));
  EXPECT_TRUE(hub.logged("moved from \"alice\" to \"mallory\"", 10000));
  thief.reset();
  EXPECT_TRUE(hub.logged("calculator 0A0A0A0A0A in hub \"lab\" returns to \"alice\""));
  ASSERT_TRUE(bob->send(f(A, B, "home")));
  EXPECT_EQ(alice->read_message(), f(A, B, "home"));
}

TEST(Trust, AJoinUnderALiveNameFromAnotherAddressIsRefused) {
  RunningHub hub;
  auto alice = bridge(hub, "alice", A);
  auto bob = bridge(hub, "bob", B);
  HubClient taker(hub.port(), 0, OTHER);
  ASSERT_TRUE(taker.send(join_message("lab", "alice")));
  EXPECT_TRUE(taker.closed_by_hub());
  EXPECT_TRUE(hub.logged("refused 127.0.0.2:"));
  EXPECT_TRUE(hub.logged(": \"lab\"/\"alice\" is in use from another address (127.0.0.1:"));
  ASSERT_TRUE(bob->send(f(A, B, "still yours")));
  EXPECT_EQ(alice->read_message(), f(A, B, "still yours"));
}

/// A configuration file in a directory of its own, removed with it.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char dir[] = "/tmp/veskhub-config-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("no temporary directory");
    dir_ = dir;
    path_ = dir_ + "/veskhub.conf";
    write(text);
  }
  ~ConfigFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(Trust, TheConfigurationDecidesWhoJoinsWhereAndSighupReloadsIt) {
  ConfigFile config(
      "default closed\n"
      "hub lab\n"
      "  allow 127.0.0.1\n"
      "  endpoints 2\n"
      "hub open\n");
  RunningHub hub({"--config", config.path()});
  auto alice = bridge(hub, "alice", A);
  auto bob = bridge(hub, "bob", B);
  struct Refusal {
    const char* source;
    std::string hubname;
    std::string logged;
  } refusals[] = {
      {OTHER, "lab", ": hub \"lab\" (line 2) does not allow 127.0.0.2"},
      {"127.0.0.1", "elsewhere", ": hub \"elsewhere\" is not listed, default closed (line 1)"},
      {"127.0.0.1", "lab", ": hub \"lab\" has 2 endpoints, the cap of hub \"lab\" (line 2)"},
  };
  for (const Refusal& r : refusals) {
    HubClient c(hub.port(), 0, r.source);
    ASSERT_TRUE(c.send(join_message(r.hubname, "carol")));
    EXPECT_TRUE(c.closed_by_hub()) << r.logged;
    EXPECT_TRUE(hub.logged("refused " + std::string(r.source) + ":")) << r.logged;
    EXPECT_TRUE(hub.logged(r.logged)) << r.logged;
  }
  auto visitor = std::make_unique<HubClient>(hub.port(), 0, OTHER);
  ASSERT_TRUE(visitor->send(join_message("open", "visitor")));
  EXPECT_TRUE(hub.logged("join \"open\"/\"visitor\" from 127.0.0.2:"));

  // A file with a mistake changes nothing.
  config.write("hub lab\n  endpoints many\n");
  hub.process().signal(SIGHUP);
  EXPECT_TRUE(hub.logged("configuration not reloaded, the rules in force stay: " + config.path() +
                         ": line 2: 'many' is not a number"));

  // The new rules close the visitor; the lab's bridges carry on as they were.
  config.write("hub lab\nhub open\n  allow 127.0.0.1/32\n");
  hub.process().signal(SIGHUP);
  EXPECT_TRUE(hub.logged("configuration reloaded from " + config.path()));
  EXPECT_TRUE(visitor->closed_by_hub());
  EXPECT_TRUE(hub.logged("leave \"open\"/\"visitor\" from 127.0.0.2:"));
  EXPECT_TRUE(hub.logged(": no longer allowed: hub \"open\" (line 2) does not allow 127.0.0.2"));
  ASSERT_TRUE(alice->send(f(B, A, "still here")));
  EXPECT_EQ(bob->read_message(), f(B, A, "still here"));
  auto carol = bridge(hub, "carol", hex("0C0C0C0C0C"), OTHER);  // now open to all
}

TEST(Trust, AConfigurationWithAMistakeStopsTheStart) {
  ConfigFile config("hub lab\nallow 10.0.0.0/8 10.1.0.0/33\n");
  vesktest::ChildProcess proc(
      vesktest::command_for(VESKHUB_BINARY, {"-p", "0", "--config", config.path()}));
  EXPECT_EQ(proc.wait(10000), 1);
  EXPECT_NE(proc.err().find("veskhub: " + config.path() +
                            ": line 2: '10.1.0.0/33' needs a prefix length from 0 to 32"),
            std::string::npos)
      << proc.err();
}

}  // namespace
