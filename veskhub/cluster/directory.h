#ifndef VESKHUB_CLUSTER_DIRECTORY_H
#define VESKHUB_CLUSTER_DIRECTORY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "names.h"

namespace veskhub {
namespace cluster {

/// Who holds a calculator ID or an endpoint name.
struct Holder {
  std::string node;       // the node's id for this run
  std::string endpoint;   // the endpoint's name on its hub
  uint64_t conn = 0;      // that node's serial of the endpoint's connection
  std::string address;    // the bridge's address, for the rule on replacing it
  uint64_t revision = 0;  // where the bucket ordered it; see ClusterDirectory
  bool operator==(const Holder& o) const {
    return node == o.node && endpoint == o.endpoint && conn == o.conn && address == o.address;
  }
};

/// A holder as the bucket stores it: "node/conn/endpoint token/address
/// token". An empty
/// value means nobody holds the key (a release, or the cleanup of a node
/// that went away).
std::string holder_value(const Holder& h);
/// False for a value no node writes; the empty value is not parsed here.
bool parse_holder_value(const std::string& value, Holder* out);

/// What an entry or a decision changed for one key.
struct DirectoryChange {
  DirectoryKey key;
  bool had = false;  // `before` holds something
  Holder before;
  bool has = false;  // `after` holds something
  Holder after;
};

/// A node's copy of who holds what across the cluster, fed by the
/// directory bucket's watcher, by this node's own claims and by the frames
/// of other nodes; routing reads it and never waits on the network. No
/// sockets and no clock of its own: the caller passes the time.
///
/// One order per key, the bucket's revision; the higher revision wins, the
/// same way on every node. Two things come before the bucket's word:
/// - A claim of this node holds from the moment it is made (the router
///   lets its endpoint send at once) until the bucket has ordered it; what
///   arrives for the key meanwhile is kept aside and decides only once the
///   claim's revision is known.
/// - A frame from another node names its sender's holder, with a revision
///   that its claim has at least; it is taken unless a higher revision is
///   held. A reply can so reach a node before the bucket's watcher does.
///
/// A node that has not been heard on the heartbeat subject for
/// NODE_SILENCE holds nothing any more, whatever the bucket says, and is
/// back once it is heard again. A node first named by an entry has that
/// long to be heard.
///
/// For each calculator ID it keeps the few most recent holders that lost it
/// to another, as every node sees them in the bucket's order: when the
/// holder leaves, the ID returns to the most recent of them still there.
class ClusterDirectory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration NODE_SILENCE = std::chrono::seconds(5);
  /// Earlier holders kept per ID; older ones are forgotten.
  static constexpr size_t MAX_EARLIER = 4;

  explicit ClusterDirectory(std::string self);

  const std::string& self() const { return self_; }

  /// One entry from the bucket; `value` empty (or `deleted`) for nobody.
  /// Unknown keys, bad values and revisions older than the one held are
  /// ignored. True, with *change, when the key's holder changed.
  bool apply(const std::string& key, const std::string& value, uint64_t revision, bool deleted,
             Clock::time_point now, DirectoryChange* change);

  /// This node claims `key` for `holder` (its node is self) now.
  void claim(const std::string& key, const Holder& holder);
  /// The bucket ordered this node's claim of `key` at `revision`. False,
  /// with *change naming the winner, when a newer holder came meanwhile.
  bool claimed(const std::string& key, uint64_t revision, DirectoryChange* change);
  /// The bucket did not take this node's claim of `key`: `value` (empty for
  /// nobody) at `revision` came after what the claim was made over. True,
  /// with *change naming the winner, unless a later claim of this node
  /// still waits.
  bool claim_lost(const std::string& key, const std::string& value, uint64_t revision,
                  Clock::time_point now, DirectoryChange* change);

  /// A frame from another node showed `holder` (revision: a floor of its
  /// claim's) sending as `id` in `hub`. True, with *change, when the
  /// directory took it.
  bool learn(const std::string& hub, CalcKey id, const Holder& holder, Clock::time_point now,
             DirectoryChange* change);

  /// A heartbeat from `node`, which calls itself `name`.
  void heard(const std::string& node, const std::string& name, Clock::time_point now);
  bool node_alive(const std::string& node, Clock::time_point now) const;

  /// The holder of `id` / `endpoint` in `hub`, or null when nobody alive
  /// holds it.
  const Holder* id_holder(const std::string& hub, CalcKey id, Clock::time_point now) const;
  const Holder* endpoint_holder(const std::string& hub, const std::string& endpoint,
                                Clock::time_point now) const;

  /// Keeps at most `max` entries: a new key past that, from the bucket or
  /// from a frame, is ignored and counted, so that no node's flood fills
  /// this node's memory. This node's own claims always enter.
  void set_capacity(size_t max) { capacity_ = max; }
  size_t entries() const { return slots_.size(); }
  uint64_t ignored() const { return ignored_; }
  /// Forgets the keys that nobody has held for RELEASED_SWEEPS calls: the
  /// caller calls it once a second. Until then a late frame from a holder
  /// that has gone cannot teach it again.
  void sweep();
  static constexpr unsigned RELEASED_SWEEPS = 10;

  /// Endpoints of `hub` that other live nodes hold: with this node's own,
  /// what the hub's cap counts.
  size_t endpoints_elsewhere(const std::string& hub, Clock::time_point now) const;
  /// IDs that other nodes hold, silent ones included: each takes memory
  /// here as well, until its entry is cleared.
  size_t ids_elsewhere() const { return ids_elsewhere_; }

  /// Once `id` in `hub` has no holder: the earlier holder it returns to,
  /// when this node is the one to write that return, else null. The most
  /// recent earlier holder on a live node is the same on every node; only
  /// its node answers, since only that node knows whether the connection
  /// still claims the ID (`still_claims`). When it does not, the node goes
  /// on to the next earlier holder, on whichever node, and writes the
  /// return for it too. So one node writes, for one holder.
  const Holder* return_to(const std::string& hub, CalcKey id, Clock::time_point now,
                          const std::function<bool(uint64_t conn)>& still_claims) const;

  /// The revision this node knows for `key` (0 for none): a claim made now
  /// will be ordered after it.
  uint64_t revision_of(const std::string& key) const;

  /// This node's claim of `key`, with *pending set while the bucket has not
  /// ordered it; null when another node (or nobody) holds the key.
  const Holder* own_claim(const std::string& key, bool* pending) const;

  /// A revision that this node's claim of `key` is at or after: its own
  /// once the bucket has ordered it, else one past what was known when it
  /// was made. What a frame from its holder tells other nodes.
  uint64_t claim_floor(const std::string& hub, CalcKey id) const;

  /// The keys that the bucket says `node` holds, with their revisions.
  std::vector<std::pair<std::string, uint64_t>> entries_of(const std::string& node) const;

  /// Every node heard of, this one excepted.
  struct NodeRow {
    std::string id, name;
    bool alive;
    bool heard;  // its heartbeat (and so its name) has come
  };
  std::vector<NodeRow> nodes(Clock::time_point now) const;

  /// Every endpoint held by a live node, for the status page, with the
  /// calculator IDs it holds.
  struct EndpointRow {
    std::string hub, endpoint, node, node_name;
    std::vector<CalcKey> ids;
  };
  std::vector<EndpointRow> endpoints(Clock::time_point now) const;

 private:
  struct Slot {
    DirectoryKey key;
    uint64_t revision = 0;  // the newest the key is known at, releases included
    bool held = false;
    Holder holder;
    bool learned = false;         // from a frame: `revision` is a floor only
    int pending = 0;              // this node's claims not yet ordered
    uint64_t aside_revision = 0;  // the newest entry that came meanwhile
    bool aside_held = false;
    Holder aside;
    std::vector<Holder> earlier;        // of an ID: who lost it to a move, the latest last
    const std::string* name = nullptr;  // its key in slots_
    uint64_t released_at = 0;           // the sweep it was last released in
  };
  struct Node {
    std::string name;
    Clock::time_point last;
    bool heard = false;  // its own heartbeat came, not only an entry naming it
  };

  Slot& slot(const std::string& key, const DirectoryKey& parsed);
  /// The slot of `id` in `hub`, or null, found without making its key:
  /// routing looks IDs up for every frame.
  Slot* id_slot(const std::string& hub, CalcKey id) const;
  /// Every change of a slot's holder goes through here, so that the counts
  /// of what other nodes hold stay in step.
  void set_holder(Slot& s, bool held, const Holder& holder);
  void count(const Slot& s, int by);
  /// Whether a new key fits; counts it as ignored when not.
  bool room();
  const Holder* live(const Slot* s, Clock::time_point now) const;
  void seen(const std::string& node, Clock::time_point now);

  std::string self_;
  std::map<std::string, Slot> slots_;  // by bucket key; ordered for the status page
  /// The ID slots of slots_ again, by hub and ID.
  std::unordered_map<std::string, std::unordered_map<CalcKey, Slot*>> ids_;
  std::map<std::string, Node> nodes_;
  /// Endpoints held by other nodes: by hub, then by node.
  std::map<std::string, std::map<std::string, size_t>> hub_endpoints_;
  size_t ids_elsewhere_ = 0;
  size_t capacity_ = SIZE_MAX;
  uint64_t ignored_ = 0;
  uint64_t sweeps_ = 0;
  std::deque<std::pair<std::string, uint64_t>> released_;  // key, sweep; the oldest first
};

}  // namespace cluster
}  // namespace veskhub

#endif
