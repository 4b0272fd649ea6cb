// A node's copy of the cluster's directory: who holds each ID and endpoint
// name, decided by the bucket's revisions the same way on every node,
// whatever order entries, claims and frames come in.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directory.h"

using namespace veskhub::cluster;
using Clock = ClusterDirectory::Clock;
using std::chrono::seconds;

namespace {

const std::string SELF = "00000001", A = "0000000a", B = "0000000b";
const veskhub::CalcKey X = 0x0A0A0A0A0AULL;

Holder at(const std::string& node, const std::string& endpoint, uint64_t conn = 1,
          uint64_t revision = 0) {
  Holder h;
  h.node = node;
  h.endpoint = endpoint;
  h.conn = conn;
  h.revision = revision;
  return h;
}

struct Fixture {
  ClusterDirectory dir{SELF};
  Clock::time_point now = Clock::now();
  std::string key = id_key("lab", X);
  DirectoryChange change;

  Fixture() {
    dir.heard(A, "alpha", now);
    dir.heard(B, "beta", now);
  }
  bool entry(const Holder* h, uint64_t rev) {
    return dir.apply(key, h ? holder_value(*h) : "", rev, false, now, &change);
  }
  std::string holder() const {
    const Holder* h = dir.id_holder("lab", X, now);
    return h ? h->node + "/" + h->endpoint : "-";
  }
};

TEST(ClusterDirectory, HigherRevisionWinsWhateverTheArrivalOrder) {
  Holder a = at(A, "desk-a"), b = at(B, "desk-b");
  struct Step {
    const Holder* holder;  // null: released
    uint64_t revision;
    bool changes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expect;
  } cases[] = {
      {"in order", {{&a, 5, true}, {&b, 7, true}}, B + "/desk-b"},
      {"late older entry", {{&b, 7, true}, {&a, 5, false}}, B + "/desk-b"},
      {"same revision twice", {{&a, 5, true}, {&b, 5, false}}, A + "/desk-a"},
      {"repeat claim", {{&a, 5, true}, {&a, 9, false}}, A + "/desk-a"},
      {"released", {{&a, 5, true}, {nullptr, 6, true}}, "-"},
      {"claimed after release", {{&a, 5, true}, {nullptr, 6, true}, {&b, 8, true}}, B + "/desk-b"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const Step& s : c.steps) EXPECT_EQ(f.entry(s.holder, s.revision), s.changes) << c.name;
    EXPECT_EQ(f.holder(), c.expect) << c.name;
  }

  // Keys and values that no node writes change nothing.
  Fixture f;
  EXPECT_FALSE(f.dir.apply("id.lab.0A0A0A0A0A", holder_value(a), 3, false, f.now, &f.change));
  EXPECT_FALSE(f.dir.apply(f.key, "0000000a/1", 3, false, f.now, &f.change));
  EXPECT_FALSE(f.dir.apply(f.key, "0000000a/1/x", 3, false, f.now, &f.change));
  EXPECT_FALSE(f.dir.apply(f.key, "0000000a/-1/x/x", 3, false, f.now, &f.change));
  EXPECT_FALSE(f.dir.apply(f.key, "*/1/x/x", 3, false, f.now, &f.change));
  EXPECT_EQ(f.holder(), "-");
  // A delete is a release.
  ASSERT_TRUE(f.entry(&a, 4));
  EXPECT_TRUE(f.dir.apply(f.key, holder_value(a), 5, true, f.now, &f.change));
  EXPECT_EQ(f.holder(), "-");
}

TEST(ClusterDirectory, OwnClaimHoldsUntilOrderedAndYieldsOnlyToANewerRevision) {
  Holder a = at(A, "desk-a"), b = at(B, "desk-b"), me = at(SELF, "mine", 7);
  struct Entry {
    const Holder* holder;
    uint64_t revision;
  };
  struct Case {
    const char* name;
    std::vector<Entry> meanwhile;  // what the watcher brings while the claim waits
    uint64_t ordered;              // where the bucket put the claim
    bool stands;
  } cases[] = {
      {"nothing came", {}, 12, true},
      {"older entry came", {{&b, 11}}, 12, true},
      {"own entry echoed before the answer", {{&b, 11}, {&me, 12}}, 12, true},
      {"newer entry came", {{&b, 13}}, 12, false},
      {"older and newer came", {{&b, 11}, {&me, 12}, {&b, 14}}, 12, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.entry(&a, 10));
    f.dir.claim(f.key, me);
    EXPECT_EQ(f.holder(), SELF + "/mine") << c.name;
    for (const Entry& e : c.meanwhile) {
      EXPECT_FALSE(f.entry(e.holder, e.revision)) << c.name;
      EXPECT_EQ(f.holder(), SELF + "/mine") << c.name;  // still held while it waits
    }
    EXPECT_EQ(f.dir.claimed(f.key, c.ordered, &f.change), c.stands) << c.name;
    EXPECT_EQ(f.holder(), c.stands ? SELF + "/mine" : B + "/desk-b") << c.name;
    if (!c.stands) {
      EXPECT_EQ(f.change.before.node, SELF) << c.name;
    }
  }

  // Once ordered, the claim gives way to a later claim like any holder.
  Fixture f;
  f.dir.claim(f.key, me);
  ASSERT_TRUE(f.dir.claimed(f.key, 20, &f.change));
  EXPECT_FALSE(f.entry(&me, 20));  // the watcher's echo of it
  EXPECT_FALSE(f.entry(&b, 19));
  EXPECT_TRUE(f.entry(&b, 21));
  EXPECT_EQ(f.change.before.node, SELF);
  EXPECT_EQ(f.change.after.node, B);
}

TEST(ClusterDirectory, AClaimTheBucketDidNotTakeGivesWayToWhatOvertookIt) {
  Holder a = at(A, "desk-a"), b = at(B, "desk-b"), me = at(SELF, "mine", 7);
  struct Case {
    const char* name;
    bool echoed;  // the watcher brought the winner before the outcome came
    bool second;  // a later claim of this node waits, and is ordered after it
    std::string expect;
  } cases[] = {
      {"winner known only from the outcome", false, false, B + "/desk-b"},
      {"winner came first from the watcher", true, false, B + "/desk-b"},
      {"a later claim of this node still waits", false, true, SELF + "/mine"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.entry(&a, 10));
    f.dir.claim(f.key, me);
    if (c.second) f.dir.claim(f.key, me);
    if (c.echoed) {
      EXPECT_FALSE(f.entry(&b, 13)) << c.name;
    }
    bool changed = f.dir.claim_lost(f.key, holder_value(b), 13, f.now, &f.change);
    EXPECT_EQ(changed, !c.second) << c.name;
    if (changed) {
      EXPECT_EQ(f.change.before.node, SELF) << c.name;
      EXPECT_EQ(f.change.after.node, B) << c.name;
      EXPECT_EQ(f.change.after.revision, 13u) << c.name;
    }
    if (c.second) {
      EXPECT_TRUE(f.dir.claimed(f.key, 15, &f.change)) << c.name;
    }
    EXPECT_EQ(f.holder(), c.expect) << c.name;
    EXPECT_EQ(f.dir.revision_of(f.key), c.second ? 15u : 13u) << c.name;
  }
}

TEST(ClusterDirectory, AFrameTeachesItsSenderUntilTheBucketSpeaks) {
  Fixture f;
  Holder a = at(A, "desk-a"), b = at(B, "desk-b", 3);
  ASSERT_TRUE(f.entry(&a, 5));
  // B claimed X after seeing revision 5, so its claim is at least 6.
  EXPECT_TRUE(f.dir.learn("lab", X, at(B, "desk-b", 3, 6), f.now, &f.change));
  EXPECT_EQ(f.change.before.node, A);
  EXPECT_EQ(f.holder(), B + "/desk-b");
  // The bucket's own entry of that claim takes the floor's place...
  EXPECT_FALSE(f.entry(&b, 6));
  // ...and a frame from a node that knew less is not taken over it.
  EXPECT_FALSE(f.dir.learn("lab", X, at(A, "desk-a", 1, 6), f.now, &f.change));
  EXPECT_TRUE(f.entry(&a, 9));
  EXPECT_EQ(f.holder(), A + "/desk-a");
  // Nor over this node's own claim, nor as this node.
  f.dir.claim(f.key, at(SELF, "mine"));
  EXPECT_FALSE(f.dir.learn("lab", X, at(B, "desk-b", 3, 50), f.now, &f.change));
  EXPECT_FALSE(f.dir.learn("lab", 0x0B0B0B0B0BULL, at(SELF, "x", 1, 50), f.now, &f.change));
}

TEST(ClusterDirectory, ASilentNodeHoldsNothingUntilHeardAgain) {
  Fixture f;
  Holder a = at(A, "desk-a");
  const std::string C = "0000000c";
  ASSERT_TRUE(f.entry(&a, 5));
  ASSERT_TRUE(
      f.dir.apply(endpoint_key("lab", "desk-a"), holder_value(a), 6, false, f.now, &f.change));
  // C is named by an entry before its first heartbeat: it has the same grace.
  ASSERT_TRUE(f.dir.apply(endpoint_key("lab", "desk-c"), holder_value(at(C, "desk-c")), 7, false,
                          f.now, &f.change));
  // A second connection of node A, with an ID of its own.
  Holder a2 = at(A, "desk-a2", 2);
  const veskhub::CalcKey Y = 0x0B0B0B0B0BULL;
  ASSERT_TRUE(
      f.dir.apply(endpoint_key("lab", "desk-a2"), holder_value(a2), 8, false, f.now, &f.change));
  ASSERT_TRUE(f.dir.apply(id_key("lab", Y), holder_value(a2), 9, false, f.now, &f.change));
  f.dir.claim(endpoint_key("lab", "mine"), at(SELF, "mine"));
  // Alive for its entries' sake, but not up until its heartbeat brings its name.
  for (const auto& n : f.dir.nodes(f.now)) EXPECT_EQ(n.heard, n.id != C) << n.id;

  auto rows = f.dir.endpoints(f.now);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].endpoint, "desk-a");
  EXPECT_EQ(rows[0].node_name, "alpha");
  // Each ID with the connection that holds it.
  EXPECT_EQ(rows[0].ids, std::vector<veskhub::CalcKey>{X});
  EXPECT_EQ(rows[1].endpoint, "desk-a2");
  EXPECT_EQ(rows[1].ids, std::vector<veskhub::CalcKey>{Y});
  EXPECT_TRUE(rows[2].ids.empty());

  f.now += seconds(4);
  EXPECT_EQ(f.holder(), A + "/desk-a");
  EXPECT_NE(f.dir.endpoint_holder("lab", "desk-c", f.now), nullptr);
  f.now += seconds(2);
  EXPECT_EQ(f.holder(), "-");
  EXPECT_EQ(f.dir.endpoint_holder("lab", "desk-c", f.now), nullptr);
  rows = f.dir.endpoints(f.now);
  ASSERT_EQ(rows.size(), 1u);  // this node's own never goes silent
  EXPECT_EQ(rows[0].endpoint, "mine");

  f.dir.heard(A, "alpha", f.now);
  EXPECT_EQ(f.holder(), A + "/desk-a");
  EXPECT_FALSE(f.dir.node_alive(C, f.now));
}

TEST(ClusterDirectory, CountsWhatOtherNodesHoldInStepWithEveryChange) {
  Fixture f;
  Holder a = at(A, "desk-a"), b = at(B, "desk-b");
  ASSERT_TRUE(f.entry(&a, 5));
  EXPECT_EQ(f.dir.ids_elsewhere(), 1u);
  f.dir.claim(f.key, at(SELF, "mine"));
  EXPECT_EQ(f.dir.ids_elsewhere(), 0u);
  EXPECT_FALSE(f.entry(&b, 13));  // kept aside while the claim waits
  EXPECT_FALSE(f.dir.claimed(f.key, 12, &f.change));
  EXPECT_EQ(f.dir.ids_elsewhere(), 1u);
  EXPECT_TRUE(f.dir.learn("lab", 0x0B0B0B0B0BULL, at(A, "desk-a", 1, 3), f.now, &f.change));
  EXPECT_EQ(f.dir.ids_elsewhere(), 2u);
  EXPECT_TRUE(f.entry(nullptr, 14));
  EXPECT_EQ(f.dir.ids_elsewhere(), 1u);

  auto ep = [&](const std::string& hub, const std::string& name, const Holder* h, uint64_t rev) {
    return f.dir.apply(endpoint_key(hub, name), h ? holder_value(*h) : "", rev, false, f.now,
                       &f.change);
  };
  ASSERT_TRUE(ep("lab", "desk-a", &a, 20));
  ASSERT_TRUE(ep("lab", "desk-b", &b, 21));
  ASSERT_TRUE(ep("other", "desk-a", &a, 22));
  f.dir.claim(endpoint_key("lab", "mine"), at(SELF, "mine"));
  EXPECT_EQ(f.dir.endpoints_elsewhere("lab", f.now), 2u);
  EXPECT_EQ(f.dir.endpoints_elsewhere("other", f.now), 1u);
  EXPECT_EQ(f.dir.endpoints_elsewhere("none", f.now), 0u);
  ASSERT_TRUE(ep("lab", "desk-b", nullptr, 23));
  EXPECT_EQ(f.dir.endpoints_elsewhere("lab", f.now), 1u);
  ASSERT_TRUE(ep("lab", "desk-b", &b, 24));
  // Only live nodes count towards a hub's endpoints.
  f.now += seconds(6);
  f.dir.heard(B, "beta", f.now);
  EXPECT_EQ(f.dir.endpoints_elsewhere("lab", f.now), 1u);
  EXPECT_EQ(f.dir.endpoints_elsewhere("other", f.now), 0u);
}

TEST(ClusterDirectory, AReleasedIdReturnsToTheMostRecentEarlierHolderStillThere) {
  // The ID went a1 (on A), then s1 (here), then b1 (on B), then s2 (here),
  // then c1 (on C): each lost it to the next. Then c1 released it.
  const std::string C = "0000000c";
  struct Case {
    const char* name;
    std::vector<uint64_t> gone;  // connections here that no longer claim it
    bool c_silent, b_silent;
    std::string expect;  // the holder this node writes the return for; "-" for none
  } cases[] = {
      {"the most recent is here", {}, false, false, SELF + "/2"},
      {"the most recent here is gone: on to B's", {2}, false, false, B + "/1"},
      {"B silent: on to the next here", {2}, false, true, SELF + "/1"},
      {"all gone here, B silent: on to A's", {1, 2}, false, true, A + "/1"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.dir.heard(C, "gamma", f.now);
    Holder c1 = at(C, "c1", 1);
    ASSERT_TRUE(f.entry(&c1, 1));  // the first holder, no earlier one once it holds again
    Holder chain[] = {at(A, "a1", 1), at(SELF, "s1", 1), at(B, "b1", 1), at(SELF, "s2", 2), c1};
    uint64_t rev = 2;
    for (const Holder& h : chain) ASSERT_TRUE(f.entry(&h, rev++)) << c.name;
    ASSERT_TRUE(f.entry(nullptr, rev)) << c.name;
    if (c.b_silent) {
      f.now += seconds(6);
      f.dir.heard(A, "alpha", f.now);
      f.dir.heard(C, "gamma", f.now);
    }
    auto claims = [&](uint64_t conn) {
      return std::find(c.gone.begin(), c.gone.end(), conn) == c.gone.end();
    };
    const Holder* to = f.dir.return_to("lab", X, f.now, claims);
    EXPECT_EQ(to ? to->node + "/" + std::to_string(to->conn) : "-", c.expect) << c.name;
  }

  // Where the most recent earlier holder is on another node, that node
  // writes; and nobody writes while the ID is held.
  Fixture f;
  Holder a = at(A, "a1"), b = at(B, "b1");
  ASSERT_TRUE(f.entry(&a, 1));
  ASSERT_TRUE(f.entry(&b, 2));
  auto any = [](uint64_t) { return true; };
  EXPECT_EQ(f.dir.return_to("lab", X, f.now, any), nullptr);
  ASSERT_TRUE(f.entry(nullptr, 3));
  EXPECT_EQ(f.dir.return_to("lab", X, f.now, any), nullptr);
  // A return to a1 that comes back released (a1 gone): nobody is left.
  ASSERT_TRUE(f.entry(&a, 4));
  ASSERT_TRUE(f.entry(nullptr, 5));
  EXPECT_EQ(f.dir.return_to("lab", X, f.now, any), nullptr);
}

TEST(ClusterDirectory, HoldsNoMoreThanItsCapacityAndForgetsWhatNobodyHolds) {
  Fixture f;
  f.dir.set_capacity(3);
  auto entry = [&](veskhub::CalcKey id, const Holder* h, uint64_t rev) {
    return f.dir.apply(id_key("lab", id), h ? holder_value(*h) : "", rev, false, f.now, &f.change);
  };
  Holder a = at(A, "desk-a");
  EXPECT_FALSE(entry(1, nullptr, 1));  // nobody holds it: no entry for it
  EXPECT_EQ(f.dir.entries(), 0u);
  EXPECT_TRUE(entry(1, &a, 2));
  EXPECT_TRUE(entry(2, &a, 3));
  EXPECT_TRUE(f.dir.learn("lab", 3, at(B, "desk-b", 1, 4), f.now, &f.change));
  // Full: new keys from the bucket or a frame are ignored and counted,
  // known ones still change, and this node's own claims enter.
  EXPECT_FALSE(entry(4, &a, 5));
  EXPECT_FALSE(f.dir.learn("lab", 5, at(B, "desk-b", 1, 6), f.now, &f.change));
  EXPECT_EQ(f.dir.ignored(), 2u);
  EXPECT_EQ(f.dir.id_holder("lab", 4, f.now), nullptr);
  EXPECT_TRUE(entry(2, nullptr, 7));
  f.dir.claim(id_key("lab", 6), at(SELF, "mine"));
  EXPECT_EQ(f.dir.entries(), 4u);

  // A released key is kept for a while (a late frame cannot teach it
  // again), then forgotten, and makes room; one held again stays.
  EXPECT_TRUE(entry(1, nullptr, 8));
  EXPECT_TRUE(entry(1, &a, 9));
  EXPECT_TRUE(entry(3, nullptr, 10));
  for (unsigned i = 0; i + 1 < ClusterDirectory::RELEASED_SWEEPS; ++i) f.dir.sweep();
  EXPECT_FALSE(f.dir.learn("lab", 2, at(B, "desk-b", 1, 5), f.now, &f.change));
  EXPECT_EQ(f.dir.entries(), 4u);
  f.dir.sweep();
  EXPECT_EQ(f.dir.entries(), 2u);
  EXPECT_NE(f.dir.id_holder("lab", 1, f.now), nullptr);
  EXPECT_TRUE(entry(4, &a, 11));
  EXPECT_NE(f.dir.id_holder("lab", 4, f.now), nullptr);
}

}  // namespace
