// What the status page, /status.json and /metrics are built from: the
// router's per-endpoint counters and change events, names made safe for a
// document, the rate history, the exposition text. In-process, on the
// router without sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "httproute.h"
#include "hubrates.h"
#include "metrics.h"
#include "nametext.h"
#include "options.h"
#include "peeraddress.h"
#include "router.h"
#include "scripted_hub.h"
#include "status_json.h"

using namespace veskhub;
using nlohmann::json;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

// Stands in for the sockets. `deliver` reports every message as taken, so no refused delivery
// disturbs the counters. `close` does nothing and does not call back into the router, so an
// endpoint that leaves after a replacement was removed by the router itself.
class NullSink : public RouterSink {
 public:
  bool deliver(ConnId, const uint8_t*, size_t) override { return true; }
  void close(ConnId) override {}
  void log(const std::string&) override {}
};

/// Every event as one line, to compare a whole sequence at once.
class RecordingObserver : public RouterObserver {
 public:
  void endpoint_joined(const EndpointView& e) override {
    events.push_back("join " + e.hub() + "/" + e.name() + " #" + std::to_string(e.id()));
  }
  // The number of IDs shows when the event comes: a departing endpoint still holds its calculators
  // at this point, and they are released or passed on afterwards.
  void endpoint_left(const EndpointView& e) override {
    events.push_back("leave " + e.name() + " holding " + std::to_string(e.ids().size()));
  }
  // `from` is the connection that held the ID before, or 0 if no other endpoint here did. The
  // tests therefore give no connection the number 0.
  void id_held(const EndpointView& e, CalcKey key, ConnId from) override {
    events.push_back("id " + calcid_text(key) + " to " + e.name() + " from #" +
                     std::to_string(from));
  }
  // The counterpart of `id_held` for a calculator that goes to an endpoint on another node. That
  // endpoint has no connection here, so it comes as names.
  void id_taken(const EndpointView& e, CalcKey key, const std::string& endpoint,
                const std::string& node) override {
    events.push_back("id " + calcid_text(key) + " from " + e.name() + " to " + endpoint + " on " +
                     node);
  }
  std::vector<std::string> events;
};

const Bytes A = hex("0A0A0A0A0A"), B = hex("0B0B0B0B0B"), C = hex("0C0C0C0C0C"),
            ZERO = hex("0000000000");

// `data` sets the size, so that two frames can differ in length and a byte counter cannot be right
// by multiplying one size.
Bytes frame(const Bytes& to, const Bytes& from, size_t data = 2) {
  return frame_message('f', to, from, Bytes(data, 'x'));
}
Bytes broadcast(const Bytes& from) { return frame_message('b', ZERO, from, Bytes(2, 'x')); }

struct Fixture {
  NullSink sink;
  // Declared after `sink`, whose address it takes: members are built in the order of their
  // declaration.
  HubRouter router{&sink, false};
  RecordingObserver observer;
  HubRates rates;
  Fixture() { router.set_observer(&observer); }
  // Hands the router one whole message per call. Splitting a stream into messages is not part of
  // these tests.
  void send(ConnId id, const Bytes& b) { router.received(id, b.data(), b.size()); }
  /// A bridge at 127.0.x.y, y and x from `host` (its id unless given).
  void bridge(ConnId id, const std::string& hub, const std::string& name, const Bytes& calc,
              ConnId host = 0) {
    if (!host) host = id;
    const uint8_t four[4] = {127, 0, static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    router.connected(id, v4_address(four), "127.0.0.1:" + std::to_string(40000 + id));
    send(id, join_message(hub, name));
    send(id, calcid_message(calc));
  }
  // The facts point at the fixture's router and rates and copy neither. A document built from them
  // shows the state at the time it is built, and they must not outlive the fixture. The 7 is an
  // arbitrary queue size that the tests look for in the output.
  StatusFacts facts() {
    StatusFacts f;
    f.router = &router;
    f.rates = &rates;
    f.outbound_queue_bytes = 7;
    return f;
  }
};

/// Every line a help, a type or a sample, the last one ended too.
void expect_well_formed(const std::string& text) {
  // The first label value may hold backslash, quote and newline only in escaped form; the further
  // ones are checked more loosely. Numbers are digits and dots, so a negative value or an exponent
  // would fail.
  const std::regex sample(
      R"re([a-z_]+(\{[a-z_]+="([^"\\\n]|\\[\\"n])*"(,[a-z_]+="[^"]*")*\})? [0-9.]+)re");
  const std::regex comment(R"(# (HELP [a-z_]+ .+|TYPE [a-z_]+ (counter|gauge)))");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "last line unterminated";
    std::string line = text.substr(at, end - at);
    // An empty line fails as well: `line[0]` is then the terminating NUL, which selects the sample
    // pattern, and that does not match empty text.
    EXPECT_TRUE(std::regex_match(line, line[0] == '#' ? comment : sample)) << line;
    at = end + 1;
  }
}

// Returns a reference into `doc`, which has to live as long as the result is used. If nothing
// matches, the test is marked as failed and a static null value is returned, so that the reference
// is still valid.
const json& endpoint(const json& doc, const std::string& hub, const std::string& name) {
  for (const json& h : doc["hubs"])
    if (h["name"]["text"] == hub)
      for (const json& e : h["endpoints"])
        if (e["name"]["text"] == name) return e;
  static const json none;
  ADD_FAILURE() << "no endpoint " << hub << "/" << name << " in " << doc.dump();
  return none;
}

TEST(StatusDocument, CountsWhatEachEndpointSentAndWasSentAndTellsEveryChange) {
  Fixture t;
  t.bridge(1, "lab", "alice", A);
  t.bridge(2, "lab", "bob", B);
  t.bridge(3, "other", "carol", C);
  // Ten data bytes against two in the other frames: the byte counters checked below must add up
  // real sizes.
  Bytes f1 = frame(B, A, 10);
  t.send(1, f1);
  t.send(1, frame(B, A));
  t.send(1, broadcast(A));
  t.send(2, frame(A, B));
  t.send(2, frame(C, B));  // C is in another hub: nobody here holds it
  t.send(2, frame(B, A));  // bob may not speak for alice
  t.send(2, frame(B, B));
  t.send(3, calcid_message(hex("0000000000")));  // malformed ID
  Bytes unknown = {1, 0, 'z', 0};
  t.send(3, unknown);

  json doc = status_document(t.facts());
  const json& alice = endpoint(doc, "lab", "alice");
  const json& bob = endpoint(doc, "lab", "bob");
  const json& carol = endpoint(doc, "other", "carol");
  // `frames_in` counts the frames that were routed, not all that arrived. Bob sends four and has
  // 1, as the other three are dropped and appear under their causes instead.
  EXPECT_EQ(alice["frames_in"], 2);
  EXPECT_EQ(alice["broadcasts_in"], 1);
  EXPECT_EQ(alice["frames_out"], 1);
  EXPECT_EQ(bob["frames_in"], 1);
  EXPECT_EQ(bob["frames_out"], 2);
  EXPECT_EQ(bob["broadcasts_out"], 1);
  EXPECT_EQ(bob["bytes_out"], f1.size() + frame(B, A).size() + broadcast(A).size());
  // The bytes received include the join and the announcement; 13 is the size of the latter.
  EXPECT_EQ(alice["bytes_in"], join_message("lab", "alice").size() + 13 + f1.size() +
                                   frame(B, A).size() + broadcast(A).size());
  EXPECT_EQ(bob["dropped"]["unknown_recipient"], 1);
  EXPECT_EQ(bob["dropped"]["spoofed_sender"], 1);
  EXPECT_EQ(bob["dropped"]["own_recipient"], 1);
  EXPECT_EQ(carol["dropped"]["malformed_calcid"], 1);
  EXPECT_EQ(carol["dropped"]["unknown_type"], 1);
  EXPECT_EQ(alice["dropped"], json::object());  // only what happened
  // The totals list every cause, those at zero too, whereas an endpoint lists only the causes it
  // has met.
  EXPECT_EQ(doc["totals"]["dropped"].size(), size_t{DROP_CAUSES});
  EXPECT_EQ(alice["ids"], json({"0A0A0A0A0A"}));
  EXPECT_EQ(alice["peer"], "127.0.0.1:40001");
  EXPECT_TRUE(alice["node"].is_null());
  EXPECT_GT(alice["joined"].get<int64_t>(), 1700000000);

  const json& totals = doc["totals"];
  EXPECT_EQ(totals["endpoints"], 3);
  // One calculator for each of the three bridges. The frames below are alice's two and bob's one.
  EXPECT_EQ(totals["calculators"], 3);
  EXPECT_EQ(totals["frames"], 3);
  EXPECT_EQ(totals["broadcasts"], 1);
  EXPECT_EQ(totals["outbound_queue_bytes"], 7);
  EXPECT_EQ(totals["dropped"]["spoofed_sender"], 1);
  ASSERT_EQ(doc["hubs"].size(), 2u);
  EXPECT_EQ(doc["hubs"][0]["name"]["text"], "lab");  // sorted by name
  // Alice's announcement, two frames and broadcast make 4, and bob's announcement and four frames
  // make 5. Dropped messages count here, unlike in `frames`.
  EXPECT_EQ(doc["hubs"][0]["messages"], 9);          // two joins aside

  t.bridge(4, "lab", "dave", A);  // alice's calculator is behind dave now
  t.send(1, frame(B, A));         // and back behind alice
  t.router.disconnected(1);       // it returns to dave
  // Bob's ID was announced by nobody else, so his leave is followed by no `id` event, while
  // alice's leave is followed by the one that returns her calculator to dave.
  t.router.disconnected(2);
  t.bridge(5, "lab", "dave", C, 4);  // dave's bridge again, from the same address
  EXPECT_EQ(
      t.observer.events,
      (std::vector<std::string>{
          "join lab/alice #1", "id 0A0A0A0A0A to alice from #0", "join lab/bob #2",
          "id 0B0B0B0B0B to bob from #0", "join other/carol #3", "id 0C0C0C0C0C to carol from #0",
          "join lab/dave #4", "id 0A0A0A0A0A to dave from #1", "id 0A0A0A0A0A to alice from #4",
          "leave alice holding 1", "id 0A0A0A0A0A to dave from #1", "leave bob holding 1",
          "leave dave holding 1", "join lab/dave #5", "id 0C0C0C0C0C to dave from #0"}));
  json after = status_document(t.facts());
  EXPECT_EQ(endpoint(after, "lab", "dave")["ids"], json({"0C0C0C0C0C"}));
  // `C` is held by carol in "other" and by dave in "lab" and counts once for each hub. `A` and `B`
  // are gone, since nobody who announced them is still connected.
  EXPECT_EQ(after["totals"]["calculators"], 2);
}

TEST(StatusDocument, NamesOfAnyBytesComeOutAsTextWithTheirExactBytes) {
  struct Case {
    std::string bytes;
    bool utf8;
    std::string display;
  } cases[] = {
      {"plain", true, "plain"},
      {"<b>\"x\"</b>", true, "<b>\"x\"</b>"},  // markup is the page's business
      {"Z\xC3\xBCrich \xF0\x9F\x93\x9F", true, "Z\xC3\xBCrich \xF0\x9F\x93\x9F"},
      {"latin\xE9", false, "latin\\xE9"},
      {"\xC0\x80", false, "\\xC0\\x80"},                    // overlong NUL
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},           // a surrogate half
      {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"cut\xE2\x82", false, "cut\\xE2\\x82"},
      {"a\\b\xFF", false, "a\\x5Cb\\xFF"},  // the backslash too, so \xNN is unambiguous
      {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
  };
  // Each name is checked twice: through the text functions, and through JSON that is written out
  // and parsed again. The last case gives its length of 6 explicitly, because a plain literal
  // would end at the NUL inside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_text(c.bytes));
    EXPECT_EQ(is_utf8(c.bytes), c.utf8);
    EXPECT_EQ(display_name(c.bytes), c.display);
    EXPECT_TRUE(is_utf8(display_name(c.bytes)));
    json name = name_json(c.bytes);
    EXPECT_EQ(name["hex"], hex_text(c.bytes));
    EXPECT_EQ(name["utf8"], c.utf8);
    // nlohmann::json throws when it has to write a string that is not valid UTF-8, so a raw name
    // that got through would fail here.
    std::string text;
    ASSERT_NO_THROW(text = json_text(name));
    EXPECT_EQ(json::parse(text)["text"], c.display);
  }

  // A whole document with such names in hub, endpoint and label.
  Fixture t;
  t.bridge(1, "h\xFF<\"", "e\xFE\n", A);
  std::string doc;
  ASSERT_NO_THROW(doc = json_text(status_document(t.facts())));
  // 65 FE 0A are the exact bytes of the endpoint's name. The text form is for display, the hex
  // form is what identifies it.
  EXPECT_EQ(json::parse(doc)["hubs"][0]["endpoints"][0]["name"]["hex"], "65FE0A");
  // Two escapings in turn. The name is not UTF-8, so its display text writes the byte and the
  // quote as \xFF and \x22; the label then doubles each backslash.
  EXPECT_NE(metrics_text(t.facts()).find("{hub=\"h\\\\xFF<\\\\x22\"}"), std::string::npos);
}

TEST(StatusDocument, ANodeOfAClusterShowsTheOtherNodesAndTheEndpointsThere) {
  Fixture t;
  t.bridge(1, "lab", "alice", A);
  t.bridge(2, "lab", "bob", B);
  // cora on node beta announced alice's calculator.
  t.router.remote_took_id("lab", calc_key(A.data()), 1, "cora", "beta");
  // Connection 1 is alice's and does not hold `B`, so the call must change nothing and raise no
  // event. The count of events below would be 2 if it did.
  t.router.remote_took_id("lab", calc_key(B.data()), 1, "cora",
                          "beta");  // not alice's: nothing happens
  EXPECT_EQ(t.observer.events.back(), "id 0A0A0A0A0A from alice to cora on beta");
  EXPECT_EQ(std::count_if(t.observer.events.begin(), t.observer.events.end(),
                          [](const std::string& e) { return e.find(" on beta") != e.npos; }),
            1);

  // Without cluster facts the document has no "cluster" member at all, and the metrics have none
  // of its series, rather than empty or zero ones.
  StatusFacts single = t.facts();
  json alone = status_document(single);
  EXPECT_TRUE(alone["node"].is_null());
  EXPECT_FALSE(alone.contains("cluster"));
  EXPECT_EQ(metrics_text(single).find("veskhub_cluster_"), std::string::npos);

  StatusFacts f = t.facts();
  ClusterFacts c;
  c.node_id = "0000000a";
  c.node_name = "alpha";
  c.directory_available = true;
  c.nats_server = "nats://127.0.0.1:4222";
  // The nodes, and the two IDs at cora, are given in the reverse of the order expected in the
  // output, so the checks below show that the document sorts them.
  c.nodes = {{"0000000c", "", false, false}, {"0000000b", "beta", true, true}};
  c.endpoints.push_back(
      {"lab", "cora", "0000000b", "beta", {calc_key(C.data()), calc_key(A.data())}});
  c.endpoints.push_back({"far", "zed", "0000000b", "beta", {}});
  c.counters = {{"frames_forwarded", "Frames.", 5}, {"disconnects", "Lost.", 1}};
  f.cluster = c;
  json doc = status_document(f);
  EXPECT_EQ(doc["node"], json({{"id", "0000000a"}, {"name", name_json("alpha")}}));
  const json& cl = doc["cluster"];
  // `caught_up` is not set above, so the document shows it as false although the directory is
  // available.
  EXPECT_EQ(cl["directory"], json({{"available", true}, {"caught_up", false}}));
  EXPECT_EQ(cl["nats"], json({{"connected", true}, {"server", "nats://127.0.0.1:4222"}}));
  ASSERT_EQ(cl["nodes"].size(), 2u);
  EXPECT_EQ(cl["nodes"][0]["id"], "0000000c");  // by name: the unnamed first
  EXPECT_EQ(cl["nodes"][1]["name"]["text"], "beta");
  EXPECT_EQ(cl["nodes"][1]["alive"], true);
  EXPECT_EQ(cl["nodes"][0]["heard"], false);
  // Counts cora in "lab" and zed in "far", the endpoints on other nodes. The document's totals
  // leave them out.
  EXPECT_EQ(cl["endpoints_elsewhere"], 2);
  EXPECT_EQ(cl["counters"], json({{"frames_forwarded", 5}, {"disconnects", 1}}));

  // Beside the endpoints here, after them; a hub only other nodes have.
  ASSERT_EQ(doc["hubs"].size(), 2u);
  const json& far = doc["hubs"][0];
  EXPECT_EQ(far["name"]["text"], "far");
  EXPECT_EQ(far["endpoints"].size(), 1u);
  EXPECT_EQ(far["messages"], 0);
  const json& lab = doc["hubs"][1];
  ASSERT_EQ(lab["endpoints"].size(), 3u);
  EXPECT_EQ(lab["endpoints"][2]["name"]["text"], "cora");
  EXPECT_TRUE(endpoint(doc, "lab", "alice")["node"].is_null());
  // Cora's announcement took the calculator away from alice, who stays listed with an empty array
  // and not without the member.
  EXPECT_EQ(endpoint(doc, "lab", "alice")["ids"], json::array());
  const json& cora = endpoint(doc, "lab", "cora");
  // An endpoint elsewhere has no connection here and so no id. A node of null marks the endpoints
  // that are local.
  EXPECT_TRUE(cora["id"].is_null());
  EXPECT_EQ(cora["node"]["id"], "0000000b");
  EXPECT_EQ(cora["node"]["name"]["text"], "beta");
  EXPECT_EQ(cora["ids"], json({"0A0A0A0A0A", "0C0C0C0C0C"}));
  EXPECT_EQ(lab["calculators"], 3);          // bob's, and the two at cora
  EXPECT_EQ(doc["totals"]["endpoints"], 2);  // those here
  // Only bob's. Alice's went to cora, and what is held elsewhere counts in the hub's figure of 3
  // but not in this one.
  EXPECT_EQ(doc["totals"]["calculators"], 1);

  // Each counter is named by its key between the prefix `veskhub_cluster_` and the suffix
  // `_total`. The nodes are grouped by state, one up and one silent. The last line shows that the
  // ordinary endpoint count stays at the 2 local ones.
  std::string text = metrics_text(f);
  for (const char* line :
       {"veskhub_cluster_node_info{node=\"0000000a\",name=\"alpha\"} 1\n",
        "veskhub_cluster_nodes{state=\"up\"} 1\n", "veskhub_cluster_nodes{state=\"silent\"} 1\n",
        "veskhub_cluster_directory_available 1\n", "veskhub_cluster_directory_caught_up 0\n",
        "veskhub_cluster_nats_connected 1\n", "veskhub_cluster_remote_endpoints 2\n",
        "veskhub_cluster_frames_forwarded_total 5\n", "veskhub_cluster_disconnects_total 1\n",
        "# TYPE veskhub_cluster_disconnects_total counter\n", "veskhub_endpoints 2\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  expect_well_formed(text);
}

TEST(Metrics, EveryLineIsWellFormedAndPerHubSeriesStayBounded) {
  Fixture t;
  // 25 hubs, the one named "big" with three endpoints.
  for (int i = 0; i < 25; ++i)
    t.bridge(100 + i, "hub" + std::to_string(i), "e", hex("0A0A0A0A" + std::to_string(10 + i)));
  // The 25 hubs above have one endpoint each, with IDs ending in 10 to 34, always two digits and
  // so a whole byte. "big" is added last and has the most endpoints, so it must be listed because
  // of its size and not because of the order of joining.
  t.bridge(1, "big", "a", A);
  t.bridge(2, "big", "b", B);
  std::string text = metrics_text(t.facts());
  expect_well_formed(text);
  size_t hub_series = 0;
  // The newline and the brace in the pattern leave out the help and type lines, which also contain
  // the series name.
  for (size_t at = 0; (at = text.find("\nveskhub_hub_endpoints{", at)) != std::string::npos; ++at)
    ++hub_series;
  EXPECT_EQ(hub_series, METRICS_TOP_HUBS);
  EXPECT_NE(text.find("veskhub_hub_endpoints{hub=\"big\"} 2\n"), std::string::npos);
  // 26 hubs less the 20 listed leave 6. Each has one endpoint, so the sum over the rest is also 6,
  // and the total stays 25 + 2 = 27.
  EXPECT_NE(text.find("veskhub_other_hubs 6\n"), std::string::npos);
  EXPECT_NE(text.find("veskhub_other_hubs_endpoints 6\n"), std::string::npos);
  EXPECT_NE(text.find("veskhub_endpoints 27\n"), std::string::npos);
  EXPECT_NE(text.find("veskhub_outbound_queue_bytes 7\n"), std::string::npos);

  EXPECT_EQ(label_value("plain"), "\"plain\"");
  EXPECT_EQ(label_value("say \"hi\"\\\n"), "\"say \\\"hi\\\"\\\\\\n\"");
  // The byte that is not UTF-8 becomes the text \xFF first, and the label escaping then doubles
  // the backslash.
  EXPECT_EQ(label_value("x\xFF"), "\"x\\\\xFF\"");
}

TEST(HubRates, OneSamplePerSecondPerHubAndGoneHubsForgotten) {
  Fixture t;
  t.bridge(1, "lab", "a", A);
  t.bridge(2, "lab", "b", B);
  // The test plays the clock: each call stands for one second. Joins are not counted, so the first
  // sample is 2.
  t.rates.sample(t.router.hubs());  // the two announcements
  for (int i = 0; i < 5; ++i) t.send(1, frame(B, A));
  t.rates.sample(t.router.hubs());
  t.send(2, frame(A, B));
  t.rates.sample(t.router.hubs());
  // Each entry is the growth since the previous sample, oldest first.
  EXPECT_EQ(t.rates.rates("lab"), (std::deque<uint32_t>{2, 5, 1}));
  EXPECT_EQ(t.rates.last("lab"), 1u);

  // Emptied and made again between two samples: counted from zero.
  t.router.disconnected(1);
  t.router.disconnected(2);
  t.bridge(3, "lab", "c", C);
  t.send(3, broadcast(C));
  t.rates.sample(t.router.hubs());
  // The old hub had counted 8 messages and the new one of that name has 2. Subtracting the old
  // count would go below zero, so the sample has to start afresh.
  EXPECT_EQ(t.rates.last("lab"), 2u);  // the announcement and the broadcast
  t.bridge(4, "new", "d", A);
  t.send(4, broadcast(A));
  t.rates.sample(t.router.hubs());
  // A new hub starts with its first sample, without zeros for the seconds before it existed.
  EXPECT_EQ(t.rates.rates("new"), (std::deque<uint32_t>{2}));  // made within the second
  t.router.disconnected(3);
  t.rates.sample(t.router.hubs());
  EXPECT_TRUE(t.rates.rates("lab").empty());
  // Ten samples more than are kept, to show that the oldest ones are discarded and the history
  // stops growing.
  for (size_t i = 0; i < HubRates::SECONDS_KEPT + 10; ++i) t.rates.sample(t.router.hubs());
  EXPECT_EQ(t.rates.rates("new").size(), HubRates::SECONDS_KEPT);
}

TEST(HttpRoute, OnlyThePathCounts) {
  struct Case {
    const char* target;
    HttpRoute route;
  } cases[] = {
      {"/", HttpRoute::Page},
      {"/?nosse", HttpRoute::Page},
      {"/index.html", HttpRoute::Page},
      {"/status.json", HttpRoute::Status},
      {"/status.json?x=1#y", HttpRoute::Status},
      {"/events", HttpRoute::Events},
      {"/metrics", HttpRoute::Metrics},
      {"/metrics/", HttpRoute::NotFound},
      {"", HttpRoute::NotFound},
      {"http://x/metrics", HttpRoute::NotFound},
      {"/../metrics", HttpRoute::NotFound},
      {"*", HttpRoute::NotFound},
  };
  // Query and fragment are ignored, but the path has to match exactly: a trailing slash is another
  // path, dots are not resolved, and a target with scheme and host is not taken apart.
  for (const Case& c : cases) EXPECT_EQ(route_for(c.target), c.route) << c.target;
}

TEST(HttpOption, AddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:0", true, "::1", 0},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":8080", false, "", 0},
      {"localhost:8080", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
  };
  // An IPv6 address needs brackets, because in "::1:8080" the port could be read as part of the
  // address. Brackets around an IPv4 address are refused, as are host names.
  for (const Case& c : cases) {
    std::string address;
    // Starts at 1 so that the case with port 0 passes only if the parser really writes the value.
    uint16_t port = 1;
    EXPECT_EQ(parse_address_port(c.text, &address, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
