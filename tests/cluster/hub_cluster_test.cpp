// Real veskhub nodes on a real three-server NATS cluster, with raw clients
// playing the bridges on different nodes: the rules of one hub, across
// nodes. Frames that race the directory are probes: sent again until one
// arrives, and skipped by the reads that follow.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub_client.h"
#include "nats_cluster.h"

using hubtest::HubClient;
using hubtest::RunningHub;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::cat;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;
using vesktest::NatsCluster;
using json = nlohmann::json;

namespace {

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B"), C = hex("0C0C0C0C0C"),
            X = hex("7777777777"), Y = hex("7878787878"), ZERO = hex("0000000000");

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes f(const Bytes& to, const Bytes& from, const std::string& data = "hi") {
  return frame_message('f', to, from, text(data));
}
Bytes b(const Bytes& from, const std::string& data = "hi") {
  return frame_message('b', ZERO, from, text(data));
}
bool is_probe(const Bytes& m) {
  static const Bytes tail = text("probe*");
  return m.size() >= tail.size() && std::equal(tail.begin(), tail.end(), m.end() - tail.size());
}
/// The next message that is not a probe.
Bytes next(HubClient& c, int timeout_ms = 10000) {
  for (;;) {
    Bytes m = c.read_message(timeout_ms);
    if (m.empty() || !is_probe(m)) return m;
  }
}

/// The next `n` messages that are not probes, in the order they came.
std::vector<Bytes> next_messages(HubClient& c, size_t n) {
  std::vector<Bytes> got;
  while (got.size() < n) {
    Bytes m = next(c);
    if (m.empty()) break;
    got.push_back(m);
  }
  return got;
}
std::vector<Bytes> sorted(std::vector<Bytes> v) {
  std::sort(v.begin(), v.end());
  return v;
}

/// Writes `ma` on `a` and `mb` on `b` as close together as two threads
/// can: both are ready and wait for one signal.
bool at_once(HubClient& a, const Bytes& ma, HubClient& b, const Bytes& mb) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  bool sent_a = false, sent_b = false;
  std::thread ta([&] { released.wait(), sent_a = a.send(ma); });
  std::thread tb([&] { released.wait(), sent_b = b.send(mb); });
  go.set_value();
  ta.join();
  tb.join();
  return sent_a && sent_b;
}

/// The client's end as the hub's log names it ("127.0.0.1:PORT").
std::string peer(const HubClient& c) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

/// A line that one node's log may show.
struct LogLine {
  RunningHub* node;
  std::string text;
};
/// The index of the first of `lines` to show in its node's log; -1 when
/// none does in time.
int first_logged(const std::vector<LogLine>& lines, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].node->logged(lines[i].text, 0)) return static_cast<int>(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

class HubCluster : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(nats.start(&err)) << err;
    alpha = std::make_unique<RunningHub>(std::vector<std::string>{
        "--nats", nats.url(0), "--node", "alpha", "--http", "127.0.0.1:0"});
    beta = std::make_unique<RunningHub>(std::vector<std::string>{
        "-N", nats.url(1) + "," + nats.url(2), "--node", "beta", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(alpha->logged("cluster: directory ready"));
    ASSERT_TRUE(beta->logged("cluster: directory ready"));
  }

  std::unique_ptr<HubClient> bridge(RunningHub& hub, const std::string& hubname,
                                    const std::string& name, const Bytes& id,
                                    const char* source = "127.0.0.1") {
    auto c = std::make_unique<HubClient>(hub.port(), 0, source);
    EXPECT_TRUE(c->send(cat({join_message(hubname, name), calcid_message(id)})));
    EXPECT_TRUE(hub.logged("join \"" + hubname + "\"/\"" + name + "\""));
    return c;
  }

  /// Sends `probe` from `from` until `to` receives one: the nodes' copies of
  /// the directory (or the NATS servers' interest) have caught up.
  static bool reaches(HubClient& from, HubClient& to, const Bytes& probe) {
    for (int i = 0; i < 100; ++i) {
      if (!from.send(probe)) return false;
      Bytes m = to.read_message(200);
      if (m == probe) return true;
    }
    return false;
  }

  /// The node's status document once `check` holds for it (it is made at
  /// most once a second, and the directory may lag); the last one if never.
  template <typename Check>
  static json status_when(RunningHub& hub, Check check) {
    int port = hub.port_after("veskhub status page on http://127.0.0.1:");
    json doc;
    for (int i = 0; i < 200; ++i) {
      doc = json::parse(vesktest::http_get(port, "/status.json"), nullptr, false);
      if (!doc.is_discarded() && check(doc)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return doc;
  }

  void TearDown() override {
    if (HasFailure() && alpha && beta)
      std::cerr << "alpha:\n" << alpha->process().err() << "beta:\n" << beta->process().err();
  }

  NatsCluster nats{3};
  std::unique_ptr<RunningHub> alpha, beta;
};

TEST_F(HubCluster, FramesAndBroadcastsCrossNodesAsInOneHub) {
  auto alice = bridge(*alpha, "lab", "alice", A);
  auto bob = bridge(*beta, "lab", "bob", B);
  auto carol = bridge(*beta, "lab", "carol", C);
  auto dave = bridge(*beta, "other", "dave", X);
  auto erin = bridge(*alpha, "other", "erin", Y);
  ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "probe")));
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));
  ASSERT_TRUE(reaches(*alice, *carol, b(A, "probe")));
  ASSERT_TRUE(reaches(*erin, *dave, b(Y, "probe")));

  Bytes odd = f(B, A, "odd");
  odd[15] = 0xEE;  // datalen and trailer are the bridges' business
  odd.back() = '#';
  ASSERT_TRUE(alice->send(cat({odd, b(A, "all"), f(C, A, "to carol")})));
  EXPECT_EQ(next(*bob), odd);
  EXPECT_EQ(next(*bob), b(A, "all"));
  EXPECT_EQ(next(*carol), b(A, "all"));
  EXPECT_EQ(next(*carol), f(C, A, "to carol"));

  // A broadcast from beta: once to each other endpoint, on either node,
  // never back, never into another hub.
  ASSERT_TRUE(carol->send(b(C, "from carol")));
  EXPECT_EQ(next(*alice), b(C, "from carol"));
  EXPECT_EQ(next(*bob), b(C, "from carol"));
  ASSERT_TRUE(bob->send(f(C, B, "after")));
  EXPECT_EQ(next(*carol), f(C, B, "after"));
  ASSERT_TRUE(erin->send(b(Y, "other hub")));
  EXPECT_EQ(next(*dave), b(Y, "other hub"));
  ASSERT_TRUE(bob->send(f(A, B, "last")));
  EXPECT_EQ(next(*alice), f(A, B, "last"));

  // Nobody holds 0D...: dropped and counted on the sending node.
  ASSERT_TRUE(alice->send(f(hex("0D0D0D0D0D"), A)));
  ASSERT_TRUE(alice->send(f(B, A, "still")));
  EXPECT_EQ(next(*bob), f(B, A, "still"));
}

TEST_F(HubCluster, AnIdAnnouncedOnAnotherNodeMovesThereAndCanComeBack) {
  auto alice = bridge(*alpha, "lab", "alice", A);
  auto bob = bridge(*beta, "lab", "bob", B);
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));
  ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "probe")));

  // The calculator is plugged into cora's bridge on beta.
  auto cora = std::make_unique<HubClient>(beta->port());
  ASSERT_TRUE(cora->send(cat({join_message("lab", "cora"), calcid_message(A)})));
  const std::string moved = "calculator 0A0A0A0A0A in hub \"lab\" moved from \"alice\" to \"cora\"";
  EXPECT_TRUE(beta->logged(moved));
  EXPECT_TRUE(alpha->logged(moved));
  ASSERT_TRUE(bob->send(f(A, hex("0B0B0B0B0B"), "to cora")));
  EXPECT_EQ(next(*cora), f(A, B, "to cora"));

  // An endpoint that never announced A may not speak for it; alice, who
  // did, takes it back with her next frame from it.
  auto mallory = bridge(*alpha, "lab", "mallory", X);
  ASSERT_TRUE(mallory->send(f(B, A, "spoofed")));
  ASSERT_TRUE(alice->send(f(B, A, "back")));
  EXPECT_EQ(next(*bob), f(B, A, "back"));
  const std::string back = "calculator 0A0A0A0A0A in hub \"lab\" moved from \"cora\" to \"alice\"";
  EXPECT_TRUE(alpha->logged(back));
  EXPECT_TRUE(beta->logged(back));
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));
}

TEST_F(HubCluster, AJoinOnAnotherNodeTakesTheNameOnlyFromTheSameAddress) {
  auto desk = bridge(*alpha, "lab", "desk", A);
  auto bob = bridge(*beta, "lab", "bob", B);
  ASSERT_TRUE(reaches(*bob, *desk, f(A, B, "probe")));

  // From another address the name stays where it is.
  auto other = std::make_unique<HubClient>(beta->port(), 0, "127.0.0.2");
  ASSERT_TRUE(other->send(cat({join_message("lab", "desk"), calcid_message(X)})));
  EXPECT_TRUE(other->closed_by_hub());
  EXPECT_TRUE(beta->logged("is in use from another address on node \"alpha\""));

  // The same bridge again, restarted onto beta: it takes the name over.
  auto again = bridge(*beta, "lab", "desk", C);
  EXPECT_TRUE(beta->logged("replacing the endpoint on node \"alpha\""));
  EXPECT_TRUE(desk->closed_by_hub());
  EXPECT_TRUE(alpha->logged("replaced by a new join on node \"beta\""));
  ASSERT_TRUE(bob->send(f(C, B, "to the new desk")));
  EXPECT_EQ(next(*again), f(C, B, "to the new desk"));
}

/// The endpoint `name` of hub `hub` in a status document, or null.
json endpoint_in(const json& doc, const std::string& hub, const std::string& name) {
  if (!doc.is_object()) return nullptr;
  for (const json& h : doc["hubs"])
    if (h["name"]["text"] == hub)
      for (const json& e : h["endpoints"])
        if (e["name"]["text"] == name) return e;
  return nullptr;
}

/// Reads an event stream into *seen until it holds `want`; false if it
/// does not within the (generous) limit.
bool stream_shows(int fd, std::string* seen, const std::string& want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen->find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(HubCluster, EachNodesStatusShowsTheOtherNodeAndTheEndpointsThere) {
  auto alice = bridge(*alpha, "lab", "alice", A);
  auto bob = bridge(*beta, "lab", "bob", B);
  auto dave = bridge(*beta, "far", "dave", X);
  ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "probe")));
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));

  struct Side {
    RunningHub* hub;
    std::string self, other, here, there, there_id;
  } sides[] = {{alpha.get(), "alpha", "beta", "alice", "bob", "0B0B0B0B0B"},
               {beta.get(), "beta", "alpha", "bob", "alice", "0A0A0A0A0A"}};
  for (const Side& s : sides) {
    SCOPED_TRACE(s.self);
    json doc = status_when(*s.hub, [&](const json& d) {
      json e = endpoint_in(d, "lab", s.there);
      return e.is_object() && e["ids"].size() == 1 && d["cluster"]["nodes"].size() == 1 &&
             d["cluster"]["nodes"][0]["alive"] == true;
    });
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["node"]["name"]["text"], s.self);
    const json& cluster = doc["cluster"];
    ASSERT_EQ(cluster["nodes"].size(), 1u) << doc.dump();
    EXPECT_EQ(cluster["nodes"][0]["name"]["text"], s.other);
    EXPECT_EQ(cluster["directory"]["caught_up"], true);
    EXPECT_EQ(cluster["directory"]["available"], true);
    EXPECT_EQ(cluster["nats"]["connected"], true);
    EXPECT_TRUE(endpoint_in(doc, "lab", s.here)["node"].is_null());
    json there = endpoint_in(doc, "lab", s.there);
    ASSERT_TRUE(there.is_object()) << doc.dump();
    EXPECT_EQ(there["node"]["name"]["text"], s.other);
    EXPECT_EQ(there["node"]["id"], cluster["nodes"][0]["id"]);
    EXPECT_EQ(there["ids"], json({s.there_id}));
    EXPECT_EQ(doc["totals"]["endpoints"], s.self == "alpha" ? 1 : 2);
  }
  EXPECT_EQ(endpoint_in(status_when(*alpha, [](const json&) { return true; }), "far",
                        "dave")["node"]["name"]["text"],
            "beta");

  // A viewer of alpha's live feed sees alice's calculator go to cora on beta.
  int http = alpha->port_after("veskhub status page on http://127.0.0.1:");
  HubClient viewer(http);
  ASSERT_TRUE(viewer.send(text("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string events;
  ASSERT_TRUE(stream_shows(viewer.fd(), &events, "retry:"));
  json before = status_when(*alpha, [](const json&) { return true; });
  auto cora = bridge(*beta, "lab", "cora", A);
  ASSERT_TRUE(alpha->logged("moved from \"alice\" to \"cora\""));
  ASSERT_TRUE(stream_shows(viewer.fd(), &events, "\"calc\":\"0A0A0A0A0A\""));
  size_t line = events.find("\"calc\":\"0A0A0A0A0A\"");
  json moved =
      json::parse(events.substr(events.rfind("data: ", line) + 6,
                                events.find('\n', line) - events.rfind("data: ", line) - 6));
  EXPECT_EQ(moved["from"], endpoint_in(before, "lab", "alice")["id"]);
  EXPECT_EQ(moved["to"], 0);
  EXPECT_EQ(moved["endpoint"]["text"], "cora");
  EXPECT_EQ(moved["node"]["text"], "beta");

  json after = status_when(*alpha, [](const json& d) {
    json e = endpoint_in(d, "lab", "cora");
    return e.is_object() && e["ids"] == json({"0A0A0A0A0A"});
  });
  EXPECT_EQ(endpoint_in(after, "lab", "alice")["ids"], json::array());
  EXPECT_EQ(endpoint_in(after, "lab", "cora")["ids"], json({"0A0A0A0A0A"}));
  EXPECT_EQ(after["cluster"]["counters"]["ids_taken"], 1);
  EXPECT_EQ(after["cluster"]["endpoints_elsewhere"], 3);

  std::string metrics = vesktest::http_get(http, "/metrics");
  for (const char* want :
       {"veskhub_cluster_nodes{state=\"up\"} 1\n", "veskhub_cluster_ids_taken_total 1\n",
        "veskhub_cluster_remote_endpoints 3\n", "veskhub_cluster_directory_caught_up 1\n",
        "veskhub_cluster_node_info{node=\""})
    EXPECT_NE(metrics.find(want), std::string::npos) << want << "\n" << metrics;
}

// Two bridges, one on each node, announce one calculator at the same
// moment, round after round; the bucket orders the two claims and the
// later one wins on both nodes. Before a round the ID is held by nobody or
// by an endpoint on either node.
TEST_F(HubCluster, TwoNodesClaimingOneIdAtOnceEndWithOneOwnerEverywhere) {
  const Bytes L = hex("1111111111"), R = hex("2222222222"), TA = hex("3333333333"),
              TB = hex("4444444444");
  auto left = bridge(*alpha, "lab", "left", L);
  auto tap_a = bridge(*alpha, "lab", "tap-a", TA);
  auto right = bridge(*beta, "lab", "right", R);
  auto tap_b = bridge(*beta, "lab", "tap-b", TB);
  ASSERT_TRUE(reaches(*tap_b, *left, f(L, TB, "probe")));
  ASSERT_TRUE(reaches(*tap_a, *right, f(R, TA, "probe")));
  ASSERT_TRUE(reaches(*tap_a, *tap_b, f(TB, TA, "probe")));
  ASSERT_TRUE(reaches(*tap_b, *tap_a, f(TA, TB, "probe")));

  struct Round {
    std::string id;
    HubClient* held_before;  // announced (and known on both nodes) before the race
  };
  const Round rounds[] = {{"5A00000001", nullptr},     {"5A00000002", nullptr},
                          {"5A00000003", tap_a.get()}, {"5A00000004", tap_b.get()},
                          {"5A00000005", nullptr},     {"5A00000006", nullptr}};
  for (const Round& round : rounds) {
    SCOPED_TRACE("calculator " + round.id);
    const Bytes X = hex(round.id);
    const std::string moved = "calculator " + round.id + " in hub \"lab\" moved from ";
    if (round.held_before) {
      HubClient& holder = *round.held_before;
      HubClient& other_tap = &holder == tap_a.get() ? *tap_b : *tap_a;
      const Bytes& from = &holder == tap_a.get() ? TB : TA;
      ASSERT_TRUE(holder.send(calcid_message(X)));
      ASSERT_TRUE(reaches(other_tap, holder, f(X, from, "probe")));
    }

    ASSERT_TRUE(at_once(*left, calcid_message(X), *right, calcid_message(X)));
    // The loser's node writes the move, as one hub does.
    int won = first_logged({{alpha.get(), moved + "\"left\" to \"right\""},
                            {beta.get(), moved + "\"right\" to \"left\""}});
    ASSERT_NE(won, -1) << "neither node saw the other's claim win";
    HubClient& winner = won == 0 ? *right : *left;
    HubClient& loser = won == 0 ? *left : *right;
    const Bytes& lost = won == 0 ? L : R;
    const std::string back = moved + (won == 0 ? "\"right\" to \"left\"" : "\"left\" to \"right\"");

    // From both nodes a frame for the ID reaches the winner, and only it:
    // the loser sees the frames sent after them, on the same ways.
    ASSERT_TRUE(tap_a->send(cat({f(X, TA, "from alpha"), f(lost, TA, "after alpha")})));
    ASSERT_TRUE(tap_b->send(cat({f(X, TB, "from beta"), f(lost, TB, "after beta")})));
    EXPECT_EQ(sorted(next_messages(winner, 2)),
              sorted({f(X, TA, "from alpha"), f(X, TB, "from beta")}));
    EXPECT_EQ(sorted(next_messages(loser, 2)),
              sorted({f(lost, TA, "after alpha"), f(lost, TB, "after beta")}));
    EXPECT_FALSE(alpha->logged(back, 0));
    EXPECT_FALSE(beta->logged(back, 0));
  }
}

// Two joins under one name from the same address, one on each node, at the
// same moment: the later claim keeps the name on both nodes, the other
// connection is closed as replaced. Names are hex in the bucket's keys, so
// a hub named "*" races as any other.
TEST_F(HubCluster, TwoJoinsUnderOneNameAtOnceLeaveOneConnectionEverywhere) {
  const Bytes TA = hex("3333333333"), TB = hex("4444444444");
  struct Race {
    std::string hub, name;
    Bytes on_alpha, on_beta;  // the IDs each side announces with its join
    int held_before;          // -1, or the node (0 alpha, 1 beta) where the name was held
  };
  const Race races[] = {{"lab", "desk", hex("6A00000001"), hex("6B00000001"), -1},
                        {"lab", "desk", hex("6A00000002"), hex("6B00000002"), -1},
                        {"*", "a b", hex("6A00000003"), hex("6B00000003"), -1},
                        {"lab", "shelf", hex("6A00000004"), hex("6B00000004"), 0},
                        {"lab", "cart", hex("6A00000005"), hex("6B00000005"), 1}};
  for (const Race& race : races) {
    SCOPED_TRACE("hub \"" + race.hub + "\", name \"" + race.name + "\"");
    const std::string endpoint = "\"" + race.hub + "\"/\"" + race.name + "\"";
    auto tap_a = bridge(*alpha, race.hub, "tap-a", TA);
    auto tap_b = bridge(*beta, race.hub, "tap-b", TB);
    ASSERT_TRUE(reaches(*tap_a, *tap_b, f(TB, TA, "probe")));
    ASSERT_TRUE(reaches(*tap_b, *tap_a, f(TA, TB, "probe")));
    std::unique_ptr<HubClient> before;
    if (race.held_before >= 0) {
      // Known on both nodes: the other node's tap reaches its calculator.
      const Bytes P = hex("6C0000000" + std::to_string(race.held_before));
      before = bridge(race.held_before == 0 ? *alpha : *beta, race.hub, race.name, P);
      ASSERT_TRUE(race.held_before == 0 ? reaches(*tap_b, *before, f(P, TB, "probe"))
                                        : reaches(*tap_a, *before, f(P, TA, "probe")));
    }

    HubClient on_alpha(alpha->port()), on_beta(beta->port());
    ASSERT_TRUE(
        at_once(on_alpha, cat({join_message(race.hub, race.name), calcid_message(race.on_alpha)}),
                on_beta, cat({join_message(race.hub, race.name), calcid_message(race.on_beta)})));
    auto replaced = [&](HubClient& c, const std::string& by) {
      return "leave " + endpoint + " from " + peer(c) + ": replaced by a new join on node \"" + by +
             "\"";
    };
    int won = first_logged(
        {{alpha.get(), replaced(on_alpha, "beta")}, {beta.get(), replaced(on_beta, "alpha")}});
    ASSERT_NE(won, -1) << "neither connection was replaced";
    HubClient& winner = won == 0 ? on_beta : on_alpha;
    HubClient& loser = won == 0 ? on_alpha : on_beta;
    RunningHub& winner_node = won == 0 ? *beta : *alpha;
    const std::string winner_name = won == 0 ? "beta" : "alpha";
    const Bytes& id = won == 0 ? race.on_beta : race.on_alpha;
    EXPECT_TRUE(loser.closed_by_hub());
    if (before) {
      EXPECT_TRUE(before->closed_by_hub());
    }
    EXPECT_FALSE(winner_node.logged("leave " + endpoint + " from " + peer(winner), 0));

    // The winner is reached from both nodes.
    ASSERT_TRUE(reaches(won == 0 ? *tap_a : *tap_b, winner, f(id, won == 0 ? TA : TB, "probe")));
    ASSERT_TRUE(tap_a->send(f(id, TA, "from alpha")));
    ASSERT_TRUE(tap_b->send(f(id, TB, "from beta")));
    EXPECT_EQ(sorted(next_messages(winner, 2)),
              sorted({f(id, TA, "from alpha"), f(id, TB, "from beta")}));
    // What each node tells a join from another address names the holder.
    for (RunningHub* node : {alpha.get(), beta.get()}) {
      HubClient other(node->port(), 0, "127.0.0.2");
      const std::string who = peer(other);
      ASSERT_TRUE(other.send(join_message(race.hub, race.name)));
      EXPECT_TRUE(other.closed_by_hub());
      std::string holder =
          node == &winner_node ? "(" + peer(winner) + ")" : "on node \"" + winner_name + "\"";
      EXPECT_TRUE(node->logged("refused " + who + ": " + endpoint +
                               " is in use from another address " + holder));
    }
    ASSERT_TRUE(tap_a->send(f(id, TA, "still")));
    EXPECT_EQ(next(winner), f(id, TA, "still"));
  }
}

TEST(SingleHub, RunsOneThreadAndNothingOfNats) {
  RunningHub hub;
  std::string task = "/proc/" + std::to_string(hub.process().pid());
  std::ifstream comm(task + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name != "veskhub") GTEST_SKIP() << "runs under " << name;
  size_t threads = 0;
  for (const auto& t : std::filesystem::directory_iterator(task + "/task"))
    threads += !t.path().empty();
  EXPECT_EQ(threads, 1u);
}

}  // namespace

TEST_F(HubCluster, ANodeStoppedWhileFramesFlowAndClaimsAreWrittenExitsCleanly) {
  // Both nodes are stopped in the middle of traffic: frames and broadcasts
  // arriving from NATS, announcements whose claims are on their way to the
  // bucket. Each must end with status 0 (the exit where a sanitizer build
  // reports), however its threads and the loop are caught.
  auto alice = bridge(*alpha, "lab", "alice", A);
  auto bob = bridge(*beta, "lab", "bob", B);
  ASSERT_TRUE(reaches(*alice, *bob, f(B, A, "probe")));
  ASSERT_TRUE(reaches(*bob, *alice, f(A, B, "probe")));
  std::atomic<bool> stop{false}, beta_up{true};
  std::atomic<unsigned> sent_a{0}, sent_b{0}, got_a{0}, got_b{0};
  // Each round gives the other a frame and a broadcast. A sender keeps
  // within a window of what the other has read while it is there, so that
  // neither reader falls behind far enough to be dropped as too slow.
  auto flood = [&](HubClient& c, const Bytes& from, const Bytes& to, std::atomic<unsigned>* sent,
                   const std::atomic<unsigned>* other_got) {
    Bytes id = from;
    while (!stop) {
      if (beta_up && 2 * *sent > *other_got + 256) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      id[4] = static_cast<uint8_t>(*sent);
      if (!c.send(cat({f(to, from, "flow"), b(from, "flow"), calcid_message(id)}))) break;
      ++*sent;
    }
  };
  auto drain = [&](HubClient& c, std::atomic<unsigned>* n) {
    while (!stop)
      if (!c.read_message(50).empty()) ++*n;
  };
  std::thread fa([&] { flood(*alice, A, B, &sent_a, &got_b); });
  std::thread fb([&] { flood(*bob, B, A, &sent_b, &got_a); });
  std::thread da([&] { drain(*alice, &got_a); });
  std::thread db([&] { drain(*bob, &got_b); });
  auto until = [](const std::atomic<unsigned>& n, unsigned at_least) {
    for (int i = 0; i < 3000 && n < at_least; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n >= at_least;
  };
  // Both ways are flowing across the nodes before either stops.
  EXPECT_TRUE(until(got_a, 500));
  EXPECT_TRUE(until(got_b, 500));
  EXPECT_EQ(beta->stop(SIGTERM), 0) << beta->process().err();
  beta_up = false;
  // Alice goes on announcing and broadcasting on alpha alone.
  unsigned mark = sent_a;
  EXPECT_TRUE(until(sent_a, mark + 500));
  EXPECT_EQ(alpha->stop(SIGTERM), 0) << alpha->process().err();
  stop = true;
  fa.join();
  fb.join();
  da.join();
  db.join();
}
