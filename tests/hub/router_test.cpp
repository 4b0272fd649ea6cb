// The routing rules on the model without sockets: each scenario is a script
// of what connections send, and the exact deliveries and closes it must
// cause. Every scenario runs twice: whole messages, and a byte at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "router.h"
#include "scripted_hub.h"

using veskhub::ConnId;
using veskhub::HubRouter;
using veskhub::HubStats;
using vesktest::Bytes;
using vesktest::calcid_message;
using vesktest::cat;
using vesktest::frame_message;
using vesktest::hex;
using vesktest::join_message;

namespace {

// Records what the router asks of its connections so that a test can compare it afterwards. No
// socket or timer is behind it: full names the connections whose queue takes nothing more, and now
// is a clock that moves only when a test moves it.
class FakeSink : public veskhub::RouterSink {
 public:
  struct Delivery {
    ConnId to;
    Bytes bytes;
    bool operator==(const Delivery& o) const { return to == o.to && bytes == o.bytes; }
  };

  bool deliver(ConnId to, const uint8_t* bytes, size_t size) override {
    // A refused delivery is not recorded, so the list shows only what a connection took. The false
    // result is how the router learns that the queue is full.
    if (full.count(to)) return false;
    delivered.push_back({to, Bytes(bytes, bytes + size)});
    return true;
  }
  void close(ConnId id) override { closed.push_back(id); }
  void log(const std::string& line) override { logs.push_back(line); }
  uint32_t now_ms() override { return now; }

  uint32_t now = 0;
  std::vector<Delivery> delivered;
  std::vector<ConnId> closed;
  std::vector<std::string> logs;
  std::set<ConnId> full;
};

/// The other nodes of a cluster, as far as the router asks them: one node,
/// "beta", whose endpoints and IDs the scenario sets.
class FakeCluster : public veskhub::RouterCluster {
 public:
  void joined(const std::string&, const std::string&, ConnId, const std::string&) override {}
  void left(const std::string&, const std::string&, ConnId,
            const std::vector<veskhub::CalcKey>&) override {}
  // A claim here is the latest one, everywhere.
  void claimed(const std::string& hub, veskhub::CalcKey id, const std::string&, ConnId) override {
    // Dropping the entry makes beta stop answering for the ID once a connection here has claimed
    // it. Erasing an ID that beta does not hold changes nothing.
    ids.erase({hub, id});
  }
  bool id_elsewhere(const std::string& hub, veskhub::CalcKey id, std::string* endpoint,
                    std::string* node) override {
    auto it = ids.find({hub, id});
    if (it == ids.end()) return false;
    *endpoint = it->second;
    *node = "beta";
    return true;
  }
  bool endpoint_elsewhere(const std::string& hub, const std::string& endpoint, std::string* address,
                          std::string* node) override {
    auto it = endpoints.find({hub, endpoint});
    if (it == endpoints.end()) return false;
    *address = it->second;
    *node = "beta";
    return true;
  }
  size_t endpoints_elsewhere(const std::string& hub) override {
    // Counts by hub name. With a cap of 5, alice, bob and carol here plus erin and frank on beta
    // fill "lab": dave is refused, while a join as erin gets in because that name is already
    // counted. Entries under "far" do not stand in the way of a join to "near".
    return std::count_if(endpoints.begin(), endpoints.end(),
                         [&](const auto& e) { return e.first.first == hub; });
  }
  // Counts the IDs of all hubs, as the cap does: under "ids 6", A to D here and two on beta make
  // 6, and E is dropped. An ID that beta already holds is no seventh one, so a connection here may
  // still announce it.
  size_t ids_elsewhere() override { return ids.size(); }
  // True leaves it to the cluster to say where an ID returns when its holder goes; with false the
  // router gives it back to an earlier holder by itself.
  bool decides_returns() override { return writable; }
  bool forward_frame(const std::string& hub, veskhub::CalcKey recipient, veskhub::CalcKey, ConnId,
                     const std::string&, const veskhub::HubMessageView&) override {
    // Says whether beta holds the recipient and records nothing, so a frame that went to beta
    // appears in no expected delivery.
    return ids.count({hub, recipient}) > 0;
  }
  void forward_broadcast(const std::string&, veskhub::CalcKey, ConnId, const std::string&,
                         const veskhub::HubMessageView&) override {}

  std::map<std::pair<std::string, veskhub::CalcKey>, std::string> ids;   // to the endpoint
  std::map<std::pair<std::string, std::string>, std::string> endpoints;  // to its address
  bool writable = true;  // its directory takes writes
};

void PrintTo(const FakeSink::Delivery& d, std::ostream* os) {
  *os << "to " << d.to << ": " << testing::PrintToString(d.bytes);
}

// One step of a script, with fields shared between the kinds. conn is a connection, except for
// Tick, where it is milliseconds, and for Config and Cluster, where it is 0. bytes are the data to
// receive, or the text of an address or of access rules.
struct Step {
  enum Kind { Send, Leave, Stall, From, Tick, Config, Cluster } kind;
  ConnId conn;
  Bytes bytes;
  std::function<void(HubRouter&, FakeCluster&)> act = nullptr;  // for Cluster
};
Step send(ConnId c, Bytes b) { return {Step::Send, c, std::move(b)}; }
Step leave(ConnId c) { return {Step::Leave, c, {}}; }
Step stall(ConnId c) { return {Step::Stall, c, {}}; }  // its queue is full from now on
/// The address a connection comes from (10.0.0.1 unless told), before it first sends.
Step from(ConnId c, std::string address) {
  return {Step::From, c, {address.begin(), address.end()}};
}
Step tick(ConnId ms) { return {Step::Tick, ms, {}}; }  // the clock moves on
/// New access rules, as the configuration file would give them.
Step config(std::string text) { return {Step::Config, 0, {text.begin(), text.end()}}; }
/// Something on the other node of a cluster; a scenario with such a step
/// runs as one node of it.
Step on_beta(std::function<void(HubRouter&, FakeCluster&)> act) {
  return {Step::Cluster, 0, {}, std::move(act)};
}
Step endpoint_on_beta(std::string hub, std::string name, std::string address = "10.0.0.1") {
  return on_beta([=](HubRouter&, FakeCluster& beta) { beta.endpoints[{hub, name}] = address; });
}
veskhub::CalcKey key_of(const Bytes& id) {
  veskhub::CalcKey k = 0;
  // Takes the first byte as the highest: 0A 0A 0A 0A 02 becomes 0x0A0A0A0A02. The shift binds
  // tighter than the or, so each byte lands in the eight bits just cleared.
  for (uint8_t byte : id) k = k << 8 | byte;
  return k;
}
/// `endpoint` on beta holds `id` in "lab"; it took it from connection `from` here.
Step id_on_beta(const Bytes& id, std::string endpoint, ConnId from = 0) {
  return on_beta([=](HubRouter& router, FakeCluster& beta) {
    beta.ids[{"lab", key_of(id)}] = endpoint;
    // The router is told only when a connection here loses the ID; with 0 beta just has it. Such a
    // loss counts as a move: B goes to bert and back twice, which makes four. The third report
    // still puts it at bert, and bob's next frame is dropped; only after a second can he take it
    // back.
    if (from) router.remote_took_id("lab", key_of(id), from, endpoint, "beta");
  });
}

struct Scenario {
  // The defaults let a scenario end after its closes: a null counter skips the counter check, an
  // empty log the log check, and log_times 0 asks for at least one matching line. A counter given
  // with count 0 is a real check that nothing was counted.
  Scenario(std::string name_, std::vector<Step> steps_, std::vector<FakeSink::Delivery> deliveries_,
           std::vector<ConnId> closed_, uint64_t HubStats::*counter_ = nullptr, uint64_t count_ = 0,
           std::string log_ = "", size_t log_times_ = 0)
      : name(std::move(name_)), steps(std::move(steps_)), deliveries(std::move(deliveries_)),
        closed(std::move(closed_)), counter(counter_), count(count_), log(std::move(log_)),
        log_times(log_times_) {}

  std::string name;
  std::vector<Step> steps;
  std::vector<FakeSink::Delivery> deliveries;  // per receiver, in order
  std::vector<ConnId> closed;
  uint64_t HubStats::*counter;
  uint64_t count;
  std::string log;   // some line holds this
  size_t log_times;  // exactly so many lines, when not 0
};

// Connections 1 to 4 of lab() announce A to D. E and A2 are left out, so they are unknown until a
// scenario announces them. ZERO is the recipient in broadcasts.
const Bytes A = hex("0A0A0A0A0A"), A2 = hex("0A0A0A0A02"), B = hex("0B0B0B0B0B"),
            C = hex("0C0C0C0C0C"), D = hex("0D0D0D0D0D"), E = hex("0E0E0E0E0E"),
            ZERO = hex("0000000000");

Bytes f(const Bytes& to, const Bytes& from) { return frame_message('f', to, from, {'h', 'i'}); }
Bytes b(const Bytes& from) { return frame_message('b', ZERO, from, {'h', 'i'}); }
Bytes raw(std::string text) { return Bytes(text.begin(), text.end()); }
// The length is fixed at 10, so text has to have ten characters; announcements of 9 and 11 are
// built by hand in the scenarios.
Bytes calcid_text(const std::string& text) { return cat({{10, 0, 'c'}, raw(text)}); }

/// Three bridges in hub "lab" and one in hub "other" that uses a local name
/// also used in "lab"; each has announced one calculator.
std::vector<Step> lab(std::vector<Step> more, std::vector<Step> before = {}) {
  // before runs ahead of the joins, for what must be in place by then: rules that the joins are
  // judged by, or an address, which is read when a connection first acts.
  std::vector<Step> steps = before;
  // Join and announcement travel in one send, so the whole-message run also hands the router two
  // messages in one read. Connection 4 takes the name "alice" too, which replaces nothing, since
  // names count per hub.
  steps.insert(steps.end(), {
                                send(1, cat({join_message("lab", "alice"), calcid_message(A)})),
                                send(2, cat({join_message("lab", "bob"), calcid_message(B)})),
                                send(3, cat({join_message("lab", "carol"), calcid_message(C)})),
                                send(4, cat({join_message("other", "alice"), calcid_message(D)})),
                            });
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::vector<Scenario> scenarios() {
  Bytes odd = f(B, A);
  // Both changes leave type, length, recipient and sender alone, so the frame must still go to
  // bob, with the odd bytes as they were sent.
  odd[15] = 0x7F;    // datalen that disagrees with the data carried
  odd.back() = 'X';  // and no trailer: the hub does not look
  Bytes longest = frame_message('f', C, A, Bytes(1020 - 15, 0x55));
  Bytes many;
  // One ID more than an endpoint may hold, so exactly one is dropped. The counter fills the last
  // two bytes: i = 300 gives 70 00 00 01 2C. The leading 70 keeps the IDs apart from A to E.
  for (unsigned i = 1; i <= HubRouter::MAX_IDS_PER_ENDPOINT + 1; ++i) {
    Bytes id = {0x70, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    many = cat({many, calcid_message(id)});
  }

  // Each entry lists steps, deliveries and closes, then the optional checks. To follow one, take
  // the ID moved away and back: carol's announcement takes B from bob (move 1) and she gets
  // alice's frame; bob sends with B as sender (move 2) and gets the next one; carol sends (move
  // 3), bob leaves, and the last frame is hers. That makes the 3 in id_moves and the deliveries to
  // 3, 1, 2, 1, 3.
  return {
      {"DirectedFrameReachesTheHolderOfItsRecipient",
       lab({send(1, f(B, A)), send(2, f(A, B))}),
       {{2, f(B, A)}, {1, f(A, B)}},
       {},
       &HubStats::frames_routed,
       2,
       "join \"lab\"/\"bob\""},
      {"FrameIsForwardedByteForByte", lab({send(1, odd)}), {{2, odd}}, {}},
      {"LongestFrameIsRouted", lab({send(1, longest)}), {{3, longest}}, {}},
      {"BroadcastReachesEveryOtherEndpointOfItsHubOnly",
       lab({send(1, b(A)), send(4, b(D))}),
       {{2, b(A)}, {3, b(A)}},
       {},
       &HubStats::broadcasts_routed,
       2},
      {"FrameToUnknownRecipientIsDropped",
       lab({send(1, f(E, A))}),
       {},
       {},
       &HubStats::dropped_unknown_recipient,
       1},
      {"FrameIsNeverSentBackToItsSender",
       lab({send(1, calcid_message(A2)), send(1, f(A2, A))}),
       {},
       {},
       &HubStats::dropped_own_recipient,
       1},
      {"SenderAnnouncedByAnotherEndpointIsDropped",
       lab({send(2, f(C, A)), send(2, b(A))}),
       {},
       {},
       &HubStats::dropped_spoofed_sender,
       2},
      {"SenderNeverAnnouncedIsDropped",
       lab({send(2, f(C, E))}),
       {},
       {},
       &HubStats::dropped_spoofed_sender,
       1},
      {"HubsDoNotSeeEachOther",
       lab({send(1, f(D, A)), send(4, f(A, D))}),
       {},
       {},
       &HubStats::dropped_unknown_recipient,
       2},
      {"MalformedFramesAreDroppedAndTheStreamStaysInStep",
       lab({send(1, cat({{14, 0, 'f', 0xFF, 0x89}, Bytes(12, 0)})),  // length below 15
            send(1, cat({{0, 0, 'f'}})), send(1, cat({{0, 0, 'b'}})),
            send(1,
                 [] {
                   Bytes m = frame_message('f', B, A, {});
                   // Type and length stay right, so the hub can skip just this frame and still
                   // route the good one at the end. With the frame of length 14, the two empty
                   // ones and the broadcast below, this makes the 5 malformed frames.
                   m[4] = 0x88;
                   return m;
                 }()),
            send(1,
                 [] {
                   Bytes m = frame_message('b', ZERO, A, {});
                   m[3] = 0;
                   return m;
                 }()),
            send(1, f(B, A))}),
       {{2, f(B, A)}},
       {},
       &HubStats::dropped_malformed_frame,
       5},
      {"MalformedCalculatorIdsAreDroppedAndAnnounceNothing",
       lab({send(2, calcid_text("0e0e0e0e0e")),  // lower case
            send(2, calcid_text("0E0E0E0E0G")),  // not hex
            send(2, calcid_text("0000000000")),  // the broadcast address
            send(2, cat({{9, 0, 'c'}, raw("0E0E0E0E0")})),
            send(2, cat({{11, 0, 'c'}, raw("0E0E0E0E0E0")})),
            send(2, cat({{10, 0, 'c'}, {'0', 'E', '0', 'E', 0, 'E', '0', 'E', '0', 'E'}})),
            send(1, f(E, A)), send(1, b(A))}),
       {{2, b(A)}, {3, b(A)}},
       {},
       &HubStats::dropped_malformed_calcid,
       6},
      {"UnknownTypeAfterJoinIsDroppedAndTheStreamStaysInStep",
       lab({send(1, cat({{3, 0, 'x', 1, 2, 3}, f(B, A)}))}),
       {{2, f(B, A)}},
       {},
       &HubStats::dropped_unknown_type,
       1},
      {"FirstMessageThatIsNotAJoinIsRefused",
       {send(1, f(B, A)), send(2, calcid_message(A)), send(3, b(A)), send(4, {0, 0, 'x'}),
        send(5, {0, 0, 'J'})},
       {},
       {1, 2, 3, 4, 5},
       &HubStats::refused,
       5,
       "refused peer1: first message is not a join (type 'f')"},
      {"JoinWithBadNamesIsRefused",
       {send(1, {2, 0, 'j', 0, 0}),                                    // empty hub name
        send(2, {3, 0, 'j', 1, 'l', 4}),                               // local name missing
        send(3, {4, 0, 'j', 5, 'l', 'a', 'b'}),                        // hub name past the end
        send(4, cat({{8, 0, 'j', 3}, raw("lab"), {9}, raw("bob")})),   // L too big
        send(5, {0, 0, 'j'}), send(6, {1, 0, 'j', 0}),                 // no room for lengths
        send(7, cat({{8, 0, 'j', 3}, raw("lab"), {2}, raw("bob")}))},  // L too small
       {},
       {1, 2, 3, 4, 5, 6, 7},
       &HubStats::refused,
       7,
       "empty hub name"},
      {"JoinWithEmptyLocalNameIsAnEndpoint",
       lab({send(5, cat({join_message("lab", ""), calcid_message(E)})), send(5, f(A, E))}),
       {{1, f(A, E)}},
       {}},
      {"SecondJoinIsRefusedAndReleasesTheEndpoint",
       lab({send(2, join_message("lab", "bob2")), send(1, f(B, A)), send(1, b(A))}),
       {{3, b(A)}},
       {2},
       &HubStats::refused,
       1,
       "refused \"lab\"/\"bob\" from peer2: second join"},
      {"JoinUnderALiveNameReplacesTheOlderConnection",
       lab({send(5, join_message("lab", "bob")), send(1, f(B, A)), send(5, calcid_message(B)),
            send(1, f(B, A)), send(5, f(A, B))}),
       {{5, f(B, A)}, {1, f(A, B)}},
       {2},
       &HubStats::replaced,
       1,
       "join \"lab\"/\"bob\" from peer5, replacing peer2"},
      {"ReplacedLastEndpointLeavesAFreshHub",
       {send(1, cat({join_message("solo", "x"), calcid_message(A)})),
        send(2, cat({join_message("solo", "x"), calcid_message(B)})),
        send(3, cat({join_message("solo", "y"), calcid_message(C)})), send(3, f(B, C)),
        send(3, f(A, C))},
       {{2, f(B, C)}},
       {1}},
      {"AnIdMovedAwayIsBackWithTheFirstFrameFromWhereItWas",
       lab({send(3, calcid_message(B)), send(1, f(B, A)), send(2, f(A, B)), send(1, f(B, A)),
            send(3, f(A, B)), leave(2), send(1, f(B, A))}),
       {{3, f(B, A)}, {1, f(A, B)}, {2, f(B, A)}, {1, f(A, B)}, {3, f(B, A)}},
       {},
       &HubStats::id_moves,
       3,
       "calculator 0B0B0B0B0B in hub \"lab\" moved from \"carol\" to \"bob\""},
      {"AStolenIdReturnsToItsOwnerWhenTheThiefLeaves",
       lab({from(5, "10.6.6.6"), send(5, cat({join_message("lab", "mallory"), calcid_message(B)})),
            send(1, f(B, A)), leave(5), send(1, f(B, A)), send(2, f(A, B))}),
       {{5, f(B, A)}, {2, f(B, A)}, {1, f(A, B)}},
       {},
       &HubStats::id_returns,
       1,
       "calculator 0B0B0B0B0B in hub \"lab\" returns to \"bob\""},
      {"AnIdReturnsToTheMostRecentEarlierHolderStillThere",
       lab({send(3, calcid_message(B)), send(1, calcid_message(B)), leave(1),
            send(5, cat({join_message("lab", "dave"), calcid_message(E), f(B, E)})), leave(3),
            send(5, f(B, E))}),
       {{3, f(B, E)}, {2, f(B, E)}},
       {},
       &HubStats::id_returns,
       2,
       "calculator 0B0B0B0B0B in hub \"lab\" returns to \"carol\""},
      {"MovesOfOneIdAreLimitedWithOneLogLine",
       lab({send(3, calcid_message(B)), send(2, f(A, B)), send(3, f(A, B)), send(2, f(A, B)),
            send(3, f(A, B)), send(3, b(B)), send(3, calcid_message(B)), send(1, f(B, A)),
            tick(999), send(3, f(A, B)), tick(1), send(3, f(A, B)), send(1, f(B, A))}),
       {{1, f(A, B)}, {1, f(A, B)}, {1, f(A, B)}, {2, f(B, A)}, {1, f(A, B)}, {3, f(B, A)}},
       {},
       &HubStats::dropped_move_limit,
       3,
       "calculator 0B0B0B0B0B in hub \"lab\" stays at \"bob\": more than 4 moves in a second",
       1},
      {"JoinUnderALiveNameFromAnotherAddressIsRefused",
       lab({from(5, "10.0.0.9"), send(5, join_message("lab", "bob")), send(1, f(B, A))}),
       {{2, f(B, A)}},
       {5},
       &HubStats::replaced,
       0,
       "refused peer5: \"lab\"/\"bob\" is in use from another address (peer2)"},
      {"JoinsTheRulesRefuseAreClosedNamingTheRule",
       lab({from(5, "10.0.1.5"), send(5, join_message("lab", "eve")),
            send(6, join_message("lab", "dave")), send(7, join_message("lab", "erin")),
            send(6, join_message("lab", "x"))},
           {config("default closed\nhub lab\nallow 10.0.0.0/24 ::1\nendpoints 4\n")}),
       {},
       {4, 5, 7, 6},
       &HubStats::refused,
       4,
       "refused peer4: hub \"other\" is not listed, default closed (line 1)"},
      {"JoinsTheRulesRefuseAreClosedNamingTheRule_Address",
       lab({from(5, "10.0.1.5"), send(5, join_message("lab", "eve"))},
           {config("hub lab\nallow 10.0.0.0/24\n")}),
       {},
       {5},
       &HubStats::refused,
       1,
       "refused peer5: hub \"lab\" (line 1) does not allow 10.0.1.5"},
      {"JoinsTheRulesRefuseAreClosedNamingTheRule_Cap",
       lab({send(5, join_message("lab", "dave"))}, {config("hub lab\nendpoints 3\n")}),
       {},
       {5},
       &HubStats::refused,
       1,
       "refused peer5: hub \"lab\" has 3 endpoints, the cap of hub \"lab\" (line 1)"},
      {"ReloadClosesOnlyWhatTheNewRulesRefuse",
       lab({config("hub lab\nallow 10.0.0.1\nendpoints 1\n"), send(1, f(C, A)), send(1, b(A))},
           {from(2, "10.0.0.2")}),
       {{3, f(C, A)}, {3, b(A)}},
       {2},
       &HubStats::closed_by_rules,
       1,
       "leave \"lab\"/\"bob\" from peer2: no longer allowed: hub \"lab\" (line 1) does not "
       "allow 10.0.0.2"},
      {"ConnectionsPerAddressAreCapped",
       {config("connections-per-address 2\n"), send(1, join_message("lab", "a")),
        send(2, join_message("lab", "b")), send(3, join_message("lab", "c")), from(4, "10.0.0.4"),
        send(4, cat({join_message("lab", "d"), calcid_message(D)})), leave(1),
        send(5, cat({join_message("lab", "e"), calcid_message(E), f(D, E)}))},
       {{4, f(D, E)}},
       {},
       &HubStats::refused_connections,
       1,
       "refused peer3: 10.0.0.1 has 2 connections, its cap"},
      {"AHubFullAcrossNodesRefusesANewName",
       lab({endpoint_on_beta("lab", "erin"), endpoint_on_beta("lab", "frank"),
            send(5, join_message("lab", "dave")),
            send(6, cat({join_message("lab", "erin"), calcid_message(E)})), send(1, f(E, A))},
           {config("hub lab\nendpoints 5\n")}),
       {{6, f(E, A)}},
       {5},
       &HubStats::refused,
       1,
       "refused peer5: hub \"lab\" has 5 endpoints, the cap of hub \"lab\" (line 1)"},
      {"AHubFullAcrossNodesRefusesANewName_NoneHere",
       {config("endpoints 2\n"), endpoint_on_beta("far", "x"), endpoint_on_beta("far", "y"),
        send(1, join_message("far", "z")), send(2, join_message("near", "z"))},
       {},
       {1},
       &HubStats::joins,
       1,
       "refused peer1: hub \"far\" has 2 endpoints, the cap of"},
      {"MovesToAnotherNodeCountTowardsTheLimit",
       lab({id_on_beta(B, "bert", 2), send(2, f(A, B)), id_on_beta(B, "bert", 2), send(2, f(A, B)),
            id_on_beta(B, "bert", 2), send(2, f(A, B)), send(1, f(B, A)), tick(1000),
            send(2, f(A, B)), send(1, f(B, A))}),
       {{1, f(A, B)}, {1, f(A, B)}, {1, f(A, B)}, {2, f(B, A)}},
       {},
       &HubStats::dropped_move_limit,
       1,
       "calculator 0B0B0B0B0B in hub \"lab\" stays at \"bert\": more than 4 moves in a second",
       1},
      {"AsANodeAnIdReturnsWhereTheClusterSays",
       lab({send(3, calcid_message(B)),
            send(5, cat({join_message("lab", "dave"), calcid_message(B)})), leave(5),
            send(1, f(B, A)),  // not back at carol before the cluster says so
            on_beta([](HubRouter& router, FakeCluster&) {
              const veskhub::CalcKey b = key_of(B);
              // Starts true, so the false expected below has to come from claims_id.
              bool holds = true;
              EXPECT_FALSE(router.claims_id("lab", b, 5, &holds));  // gone
              EXPECT_FALSE(router.remote_returned_id("lab", b, 5));
              EXPECT_FALSE(router.remote_returned_id("lab", b, 4));  // never announced it
              // Bob announced B before carol and dave took it. His claim outlives that, but he
              // does not hold the ID, and since dave left nobody here does: alice's frame before
              // this step reached no one.
              EXPECT_TRUE(router.claims_id("lab", b, 2, &holds));
              EXPECT_FALSE(holds);
              // The cluster's choice beats the order on this node, where carol is the more recent
              // holder.
              EXPECT_TRUE(router.remote_returned_id("lab", b, 2));  // bob, not carol
              EXPECT_TRUE(router.claims_id("lab", b, 2, &holds));
              EXPECT_TRUE(holds);
            }),
            send(1, f(B, A))}),
       {{2, f(B, A)}},
       {},
       &HubStats::id_returns,
       1,
       "calculator 0B0B0B0B0B in hub \"lab\" returns to \"bob\""},
      {"AsANodeWhoseDirectoryTakesNoWritesAnIdReturnsHere",
       lab({on_beta([](HubRouter&, FakeCluster& beta) { beta.writable = false; }),
            send(3, calcid_message(B)), leave(3), send(1, f(B, A))}),
       {{2, f(B, A)}},
       {},
       &HubStats::id_returns,
       1,
       "calculator 0B0B0B0B0B in hub \"lab\" returns to \"bob\""},
      {"IdsHeldOnOtherNodesCountTowardsTheCap",
       lab({id_on_beta(hex("7070707070"), "bert"), id_on_beta(hex("7171717171"), "bert"),
            send(5, cat({join_message("lab", "dave"), calcid_message(E), f(A, E)})),
            send(5, cat({calcid_message(hex("7070707070")), f(A, hex("7070707070"))}))},
           {config("ids 6\n")}),
       {{1, f(A, hex("7070707070"))}},
       {},
       &HubStats::dropped_id_limit,
       1,
       "dropped calculator ID from \"lab\"/\"dave\" from peer5: the hub holds 6 IDs, its cap"},
      {"IdsOfTheWholeHubAreCapped",
       lab({send(5, cat({join_message("lab", "dave"), calcid_message(E), f(A, E)})), leave(3),
            send(5, cat({calcid_message(E), f(A, E)}))},
           {config("ids 4\n")}),
       {{1, f(A, E)}},
       {},
       &HubStats::dropped_id_limit,
       1,
       "dropped calculator ID from \"lab\"/\"dave\" from peer5: the hub holds 4 IDs, its cap"},
      {"RepeatedAnnouncementChangesNothing",
       lab({send(2, calcid_message(B)), send(2, calcid_message(B)), send(1, f(B, A))}),
       {{2, f(B, A)}},
       {},
       &HubStats::id_moves,
       0},
      {"LeavingReleasesTheIdsAndTheName",
       lab({leave(2), send(1, f(B, A)), send(5, join_message("lab", "bob"))}),
       {},
       {},
       &HubStats::dropped_unknown_recipient,
       1,
       "leave \"lab\"/\"bob\" from peer2"},
      {"OversizedLengthClosesOnlyThatConnection",
       lab({send(2, {0xFD, 0x03, 'f'}), send(1, f(C, A)), send(1, f(B, A))}),
       {{3, f(C, A)}},
       {2},
       &HubStats::oversized,
       1,
       "message length 1021 above 1020"},
      {"OversizedLengthAsTheFirstBytes", {send(1, {0xFF, 0xFF})}, {}, {1}, &HubStats::refused, 1},
      {"SlowReaderOfABroadcastIsDroppedOthersServed",
       lab({stall(2), send(1, b(A)), send(1, f(C, A))}),
       {{3, b(A)}, {3, f(C, A)}},
       {2},
       &HubStats::slow_consumers,
       1,
       "leave \"lab\"/\"bob\" from peer2: outbound queue full"},
      {"SlowReaderOfAFrameIsDropped",
       lab({stall(2), send(1, f(B, A)), send(1, f(B, A))}),
       {},
       {2},
       &HubStats::dropped_unknown_recipient,
       1},
      {"AnnouncementsPastTheLimitAreDropped",
       {send(1, cat({join_message("lab", "x"), many}))},
       {},
       {},
       &HubStats::dropped_id_limit,
       1},
  };
}

enum class Split { Whole, Bytewise };

class RouterScenario : public testing::TestWithParam<std::tuple<Scenario, Split>> {};

// Plays one script against a fresh router, then compares what the sink recorded. The router hears
// of a connection at the first step that acts on it, so scripts need no connect step. Steps for
// address, clock, rules and cluster are dealt with first and skip that part, because nothing
// happens on a connection in them.
TEST_P(RouterScenario, Run) {
  const Scenario& sc = std::get<0>(GetParam());
  Split split = std::get<1>(GetParam());
  FakeSink sink;
  HubRouter router(&sink, true);
  FakeCluster beta;
  // The whole script is searched up front, so the cluster is set before the first step runs.
  // Without such a step the router stands alone.
  if (std::any_of(sc.steps.begin(), sc.steps.end(),
                  [](const Step& s) { return s.kind == Step::Cluster; }))
    router.set_cluster(&beta);
  std::set<ConnId> seen, refused;
  std::map<ConnId, std::string> address;
  for (const Step& step : sc.steps) {
    std::string text(step.bytes.begin(), step.bytes.end());
    if (step.kind == Step::From) {
      // Only noted here: the address is read when the connection first acts, so a later change has
      // no effect.
      address[step.conn] = text;
      continue;
    }
    if (step.kind == Step::Tick) {
      // The unit is milliseconds. In the limit on moves, one announcement and three frames make 4
      // moves of B; after 999 ms carol's frame still leaves the ID at bob, and one more
      // millisecond lets her next frame move it.
      sink.now += static_cast<uint32_t>(step.conn);
      continue;
    }
    if (step.kind == Step::Cluster) {
      step.act(router, beta);
      continue;
    }
    if (step.kind == Step::Config) {
      veskhub::AccessConfig cfg;
      std::string err;
      ASSERT_TRUE(veskhub::parse_access_config(text, &cfg, &err)) << err;
      router.set_access(cfg);
      continue;
    }
    if (seen.insert(step.conn).second) {
      veskhub::PeerAddress a;
      ASSERT_TRUE(
          veskhub::parse_address(address.count(step.conn) ? address[step.conn] : "10.0.0.1", &a));
      // With the cap of 2 per address, connection 3 is turned away here, before it has sent
      // anything. It is not closed through the sink, so closed stays empty. Connection 5 gets in
      // because 1 has left.
      if (!router.connected(step.conn, a, "peer" + std::to_string(step.conn)))
        refused.insert(step.conn);
    }
    if (refused.count(step.conn)) continue;
    switch (step.kind) {
      case Step::Send:
        if (split == Split::Whole) {
          router.received(step.conn, step.bytes.data(), step.bytes.size());
        } else {
          // Bytes go on arriving after the router has closed a connection: of FD 03 'f' the second
          // closes it, and the third has to be ignored, without a second close.
          for (uint8_t byte : step.bytes) router.received(step.conn, &byte, 1);
        }
        break;
      case Step::Leave: router.disconnected(step.conn); break;
      // The router is told nothing and finds out at its next deliver. Of two frames to a stalled
      // bob, the first gets him closed and the second has an unknown recipient, hence the count of
      // 1 there.
      case Step::Stall: sink.full.insert(step.conn); break;
      default: break;
    }
    std::string err;
    // Checked step by step, so that tables out of line are reported where it happened and not only
    // as a wrong delivery later.
    ASSERT_TRUE(router.consistent(&err)) << err;
  }

  // Order matters per receiver; across receivers it is the router's choice.
  auto by_receiver = [](std::vector<FakeSink::Delivery> d) {
    // The sort is stable, so the order within one receiver survives: receivers 3, 1, 2, 1, 3
    // become 1, 1, 2, 3, 3, with the first frame to 3 still ahead of the second. A plain sort
    // could swap them and hide a wrong order.
    std::stable_sort(d.begin(), d.end(), [](auto& x, auto& y) { return x.to < y.to; });
    return d;
  };
  EXPECT_EQ(by_receiver(sink.delivered), by_receiver(sc.deliveries));
  EXPECT_EQ(sink.closed, sc.closed);
  if (sc.counter) {
    EXPECT_EQ(router.stats().*sc.counter, sc.count);
  }
  if (!sc.log.empty()) {
    auto times = std::count_if(sink.logs.begin(), sink.logs.end(),
                               [&](const std::string& l) { return l.find(sc.log) != l.npos; });
    EXPECT_GT(times, 0) << "no log line holds: " << sc.log;
    if (sc.log_times) {
      EXPECT_EQ(static_cast<size_t>(times), sc.log_times) << sc.log;
    }
  }
  const HubStats& s = router.stats();
  // Each message must end in exactly one of these counts: four joins, four announcements and two
  // routed frames are 10 messages. An oversized length counts as refused although no whole message
  // was read, so it is taken out again: FF FF as the first bytes gives 1 - 1 = 0.
  EXPECT_EQ(s.messages, s.joins + s.refused - s.oversized + s.announcements + s.frames_routed +
                            s.broadcasts_routed + s.dropped())
      << "a message was counted twice or not at all";
}

INSTANTIATE_TEST_SUITE_P(, RouterScenario,
                         testing::Combine(testing::ValuesIn(scenarios()),
                                          testing::Values(Split::Whole, Split::Bytewise)),
                         [](const testing::TestParamInfo<RouterScenario::ParamType>& info) {
                           // Googletest needs parameter names that are unique and made of letters,
                           // digits and underscores, so scenario names have to keep to that.
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Split::Whole ? "_Whole"
                                                                           : "_Bytewise");
                         });

TEST(RouterLog, NamesFromTheNetworkCannotBreakALogLine) {
  FakeSink sink;
  HubRouter router(&sink, false);
  router.connected(1, veskhub::PeerAddress(), "peer1");
  Bytes join = join_message("lab\n\"x\"", "a\\b\x01");
  router.received(1, join.data(), join.size());
  ASSERT_EQ(sink.logs.size(), 1u);
  // Line feed, quote, backslash and control byte each come out as \x and two hex digits. With
  // quote and backslash escaped too, a name can neither end its quotes early nor imitate an
  // escape.
  EXPECT_EQ(sink.logs[0], "join \"lab\\x0A\\x22x\\x22\"/\"a\\x5Cb\\x01\" from peer1");
}

TEST(RouterLog, QuietWithoutVerboseForRoutedMessages) {
  FakeSink sink;
  HubRouter router(&sink, false);
  for (ConnId c : {1, 2}) router.connected(c, veskhub::PeerAddress(), "peer");
  Bytes one = cat({join_message("lab", "a"), calcid_message(A), f(B, A), b(A)});
  Bytes two = cat({join_message("lab", "b"), calcid_message(B)});
  // Connection 2 goes first so that B is announced when the frames of 1 arrive; the directed frame
  // and the broadcast then both reach it, which makes the 2 deliveries.
  router.received(2, two.data(), two.size());
  router.received(1, one.data(), one.size());
  EXPECT_EQ(sink.delivered.size(), 2u);
  EXPECT_EQ(sink.logs.size(), 2u);  // the two joins
}

}  // namespace
