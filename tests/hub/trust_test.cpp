// What one hostile client can and cannot do to the bridges beside it, on
// the real veskhub over TCP. Two loopback addresses play two peers:
// 127.0.0.1 the honest bridges, 127.0.0.2 the other one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub_client.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::cat;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B");
const char* const OTHER = "127.0.0.2";

Bytes f(const Bytes& to, const Bytes& from, std::string text) {
  return frame_message('f', to, from, Bytes(text.begin(), text.end()));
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

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

/// Waits until the hub's log holds `what` `n` times; false when it does not within the time.
bool logged_times(RunningHub& hub, const std::string& what, size_t n, int timeout_ms = 30000) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (count_of(hub.process().err(), what) >= n) return true;
    usleep(20000);
  }
  return false;
}

TEST(Trust, ADescriptorFloodFromOneAddressLeavesRoomForTheBridgesOfAnother) {
  if (const char* why = hubtest::descriptor_limit_unavailable()) GTEST_SKIP() << why;
  // Some 180 connections fit beside what the hub keeps spare; the flood
  // tries twice as many, all joined.
  RunningHub hub({}, {"/usr/bin/prlimit", "--nofile=256", "--"});
  std::vector<std::unique_ptr<HubClient>> flood;
  for (int i = 0; i < 360; ++i) {
    flood.push_back(std::make_unique<HubClient>(hub.port()));
    flood.back()->send(join_message("flood", "f" + std::to_string(i)));
  }
  EXPECT_TRUE(hub.logged("connections, near the descriptor limit, and 127.0.0.1 has "));
  auto alice = bridge(hub, "alice", A, OTHER);
  auto bob = bridge(hub, "bob", B, OTHER);
  ASSERT_TRUE(alice->send(f(B, A, "through")));
  EXPECT_EQ(bob->read_message(), f(B, A, "through"));
}

TEST(Trust, AtTheDescriptorLimitAConnectionThatDoesNotJoinMakesRoomForOneThatDoes) {
  if (const char* why = hubtest::descriptor_limit_unavailable()) GTEST_SKIP() << why;
  // Silent connections from many addresses, three each: under every cap,
  // they fill the descriptors.
  RunningHub hub({}, {"/usr/bin/prlimit", "--nofile=128", "--"});
  std::vector<std::unique_ptr<HubClient>> silent;
  std::vector<std::string> sources;
  for (int i = 0; i < 60; ++i) sources.push_back("127.0.1." + std::to_string(i + 1));
  for (int i = 0; i < 180; ++i)
    silent.push_back(std::make_unique<HubClient>(hub.port(), 0, sources[i / 3].c_str()));
  EXPECT_TRUE(hub.logged("accept failed: Too many open files"));
  sleep(3);  // past the grace a new connection has to join
  auto alice = bridge(hub, "alice", A, OTHER);
  auto bob = bridge(hub, "bob", B, OTHER);
  EXPECT_TRUE(hub.logged(": not joined, closed to make room at the descriptor limit"));
  ASSERT_TRUE(alice->send(f(B, A, "through")));
  EXPECT_EQ(bob->read_message(), f(B, A, "through"));
  // They joined before the join deadline would have made room.
  std::string log = hub.process().err();
  EXPECT_LT(log.find("join \"lab\"/\"bob\""), log.find("no join within"));
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key)
    if (key == "VmRSS:" && status >> value) return value;
  return -1;
}

/// The hub's counters, asked for with SIGUSR1: the value after `name` in
/// its newest counters line.
uint64_t counter(RunningHub& hub, const std::string& name, size_t lines) {
  hub.process().signal(SIGUSR1);
  if (!logged_times(hub, "stats: messages", lines)) return 0;
  std::string log = hub.process().err();
  size_t at = log.find(name + " ", log.rfind("stats: messages"));
  return at == std::string::npos ? 0 : std::stoull(log.substr(at + name.size() + 1));
}

TEST(Trust, AFloodOfIdsIsCappedAndItsMemoryGivenBack) {
#ifdef VESK_SANITIZED
  const bool measure = false;  // the sanitizer's allocator keeps memory its own way
#else
  const bool measure = true;
#endif
  RunningHub hub;
  auto alice = bridge(hub, "alice", A);
  long before = rss_kib(hub.process().pid());

  // 128 connections with 4096 IDs each: twice what the hub takes in all.
  const int conns = 128, ids = 4096;
  std::vector<std::unique_ptr<HubClient>> flood;
  for (int i = 0; i < conns; ++i) {
    flood.push_back(std::make_unique<HubClient>(hub.port(), 0, i % 2 ? OTHER : "127.0.0.1"));
    Bytes all = join_message("lab", "f" + std::to_string(i));
    for (int k = 0; k < ids; ++k) {
      Bytes id = {0x50, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(k >> 8),
                  static_cast<uint8_t>(k)};
      all = cat({all, calcid_message(id)});
    }
    ASSERT_TRUE(flood.back()->send(all));
  }
  EXPECT_TRUE(hub.logged("the hub holds 262144 IDs, its cap"));
  size_t lines = 0;
  uint64_t taken = 0, dropped = 0;
  for (int i = 0; i < 500 && taken + dropped < uint64_t(conns) * ids + 1; ++i) {
    taken = counter(hub, "announcements", ++lines);
    dropped = counter(hub, "ID limit", ++lines);
  }
  EXPECT_EQ(taken, 262144u);
  long peak = rss_kib(hub.process().pid());

  flood.clear();
  EXPECT_TRUE(logged_times(hub, ": connection closed", conns));
  long after = peak;
  for (int i = 0; measure && i < 100 && after > before + 8 * 1024; ++i) {
    usleep(100000);
    after = rss_kib(hub.process().pid());
  }
  std::printf("hub RSS: %ld KiB before, %ld KiB with %d IDs held, %ld KiB after they left\n",
              before, peak, 262144, after);
  if (measure) {
    EXPECT_LT(peak, before + 96 * 1024) << "the cap on IDs bounds the memory";
    EXPECT_LT(after, before + 8 * 1024) << "memory stayed after every client left";
  }
  ASSERT_TRUE(alice->send(f(A, A, "x")));  // the hub still serves
}

/// A network namespace joined to this one by a veth pair, for a peer whose
/// link can be cut without a word to either end.
class VethPeer {
 public:
  VethPeer()
      : ns_("vhub" + std::to_string(getpid())), host_("vh" + std::to_string(getpid()) + "a"),
        far_("vh" + std::to_string(getpid()) + "b") {
    // A /30 of its own per process, so that runs side by side do not meet.
    unsigned n = static_cast<unsigned>(getpid()) % 16384;
    std::string net = "10.213." + std::to_string(n / 64) + ".";
    host_ip_ = net + std::to_string(n % 64 * 4 + 1);
    far_ip_ = net + std::to_string(n % 64 * 4 + 2);
    ok_ = run("ip netns add " + ns_) &&
          run("ip link add " + host_ + " type veth peer name " + far_ + " netns " + ns_) &&
          run("ip addr add " + host_ip_ + "/30 dev " + host_) &&
          run("ip link set " + host_ + " up") &&
          run("ip -n " + ns_ + " addr add " + far_ip_ + "/30 dev " + far_) &&
          run("ip -n " + ns_ + " link set " + far_ + " up");
  }
  ~VethPeer() {
    run("ip link del " + host_);
    run("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  const std::string& host_ip() const { return host_ip_; }

  /// A client connected from inside the namespace.
  std::unique_ptr<HubClient> connect(int port) {
    std::unique_ptr<HubClient> c;
    std::thread t([&] {
      int nsfd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0)
        c = std::make_unique<HubClient>(port, 0, far_ip_.c_str(), host_ip_.c_str());
      if (nsfd >= 0) close(nsfd);
    });
    t.join();
    return c;
  }

  /// The far end's link goes down: nothing more passes, and nobody is told.
  bool cut() { return run("ip -n " + ns_ + " link set " + far_ + " down"); }

 private:
  static bool run(const std::string& cmd) { return system((cmd + " 2>/dev/null").c_str()) == 0; }

  std::string ns_, host_, far_, host_ip_, far_ip_;
  bool ok_ = false;
};

TEST(Trust, AHalfOpenEndpointIsReleasedWithinHalfAMinuteAndItsIdsReturn) {
  if (getuid() != 0 || (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0))
    GTEST_SKIP() << "needs root and ip(8) for a network namespace";
  VethPeer net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace with a veth pair here";
  RunningHub hub({"-l", net.host_ip()});
  const char* here = net.host_ip().c_str();
  auto alice = std::make_unique<HubClient>(hub.port(), 0, here, here);
  ASSERT_TRUE(alice->send(
      cat({join_message("lab", "alice"), calcid_message(A), calcid_message(hex("0C0C0C0C0C"))})));
  ASSERT_TRUE(hub.logged("join \"lab\"/\"alice\""));
  auto far = net.connect(hub.port());
  ASSERT_TRUE(far);
  ASSERT_TRUE(far->send(
      cat({join_message("lab", "far"), calcid_message(B), calcid_message(hex("0C0C0C0C0C"))})));
  ASSERT_TRUE(hub.logged("moved from \"alice\" to \"far\""));

  ASSERT_TRUE(net.cut());
  // Traffic keeps flowing to the dead end, so keep-alive never probes it.
  auto start = std::chrono::steady_clock::now();
  bool released = false;
  for (int i = 0; i < 900 && !released; ++i) {
    alice->send(f(B, A, "anyone there?"));
    released = hub.logged("leave \"lab\"/\"far\"", 100);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("half-open endpoint released after %.1f s\n", seconds);
  ASSERT_TRUE(released) << "still held after 90 s";
  EXPECT_TRUE(hub.logged("calculator 0C0C0C0C0C in hub \"lab\" returns to \"alice\""));
}

}  // namespace
