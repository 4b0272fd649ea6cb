#ifndef VESKHUB_CLUSTER_CLUSTERNODE_H
#define VESKHUB_CLUSTER_CLUSTERNODE_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include "net.h"

#include "directory.h"
#include "directorystore.h"
#include "hubmessage.h"
#include "natslink.h"
#include "statusfacts.h"

namespace veskhub {
namespace cluster {

/// What a node needs from the router for the endpoints it serves itself.
/// The router implements it; it stays a model without sockets, and the
/// node is to it one more source and sink of messages.
class ClusterPort {
 public:
  virtual ~ClusterPort() = default;

  /// A frame from another node for `recipient` in `hub`. False when no
  /// endpoint here holds it (any more).
  virtual bool remote_frame(const std::string& hub, CalcKey recipient,
                            const HubMessageView& msg) = 0;
  /// A broadcast from another node, for every endpoint of `hub` here.
  virtual void remote_broadcast(const std::string& hub, const HubMessageView& msg) = 0;

  /// An endpoint on another node (`node_name` names that node) now holds
  /// `id`, which local connection `conn` held: it moved there.
  virtual void id_taken(const std::string& hub, CalcKey id, uint64_t conn, const Holder& by,
                        const std::string& node_name) = 0;
  /// A join on another node took the name of local connection `conn`.
  virtual void endpoint_taken(const std::string& hub, const std::string& endpoint, uint64_t conn,
                              const Holder& by, const std::string& node_name) = 0;

  /// Whether local connection `conn` is an endpoint of `hub` that announced
  /// `id` and still claims it; *holds when it holds it now.
  virtual bool claims_id(const std::string& hub, CalcKey id, uint64_t conn, bool* holds) = 0;
  /// The directory gives `id` back to local connection `conn`, one of its
  /// earlier holders. False when that connection no longer claims it.
  virtual bool id_returned(const std::string& hub, CalcKey id, uint64_t conn) = 0;

  /// The most entries this node's copy of the directory may hold.
  virtual size_t directory_capacity() = 0;

  virtual void log(const std::string& line) = 0;
};

/// What a node counts, beyond the router's own counters. A counter added
/// here goes into the table in clusternode.cpp as well, which makes the
/// log line, the status document and the metrics.
struct ClusterStats {
  uint64_t frames_forwarded = 0;      // published to the node that holds the recipient
  uint64_t broadcasts_forwarded = 0;  // published to the other nodes
  uint64_t frames_received = 0;       // from other nodes, delivered here
  uint64_t broadcasts_received = 0;
  uint64_t dropped_stale = 0;      // for a recipient that nobody here holds any more
  uint64_t dropped_malformed = 0;  // a subject or message no node sends
  uint64_t publish_failures = 0;   // refused by the client: lost
  uint64_t disconnects = 0;        // from a NATS server; what was in flight may be lost
  uint64_t lost_in_transit = 0;    // sent to this node by another, never arrived
  uint64_t ids_taken = 0;          // local IDs taken by another node's endpoint
  uint64_t endpoints_taken = 0;    // local endpoints replaced by a join elsewhere
  uint64_t entries_cleared = 0;    // of silent nodes, cleared from the bucket by this node
  uint64_t entries_restored = 0;   // of this node, written again after another cleared them
};

/// One log line with every counter of a node.
std::string describe_cluster_stats(const ClusterStats& s);
/// Every counter with its name, for the status document and the metrics.
std::vector<ClusterCounter> cluster_counters(const ClusterStats& s);

/// One hub node of a cluster: its NATS connection, the directory bucket,
/// its copy of the directory and the heartbeat. The router tells it about
/// joins, leaves and announcements of its own endpoints and hands it what
/// it cannot deliver itself; it tells the router, through the ClusterPort,
/// what other nodes send and what they took. Everything runs on the loop;
/// no call here waits on the network.
class ClusterNode {
 public:
  static constexpr int HEARTBEAT_MS = 1000;

  struct Config {
    std::string node_id;  // from make_node_id()
    std::string name;     // for logs and the status page
    std::string bucket = DIRECTORY_BUCKET;
  };

  /// Subscribes, starts the bucket's threads and the heartbeat.
  ClusterNode(asio::io_context& io, NatsConnection& nats, Config config, ClusterPort* port);
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // From the router, for endpoints on this node.
  void endpoint_joined(const std::string& hub, const std::string& endpoint, uint64_t conn,
                       const std::string& address);
  void endpoint_left(const std::string& hub, const std::string& endpoint, uint64_t conn,
                     const std::vector<CalcKey>& ids);
  void id_claimed(const std::string& hub, CalcKey id, const std::string& endpoint, uint64_t conn);
  /// The holder of `id` on another live node, or null.
  const Holder* remote_id_holder(const std::string& hub, CalcKey id) const;
  const Holder* remote_endpoint_holder(const std::string& hub, const std::string& endpoint) const;
  /// Endpoints of `hub` on other live nodes, and IDs held on other nodes.
  size_t remote_endpoint_count(const std::string& hub) const {
    return dir_.endpoints_elsewhere(hub, ClusterDirectory::Clock::now());
  }
  size_t remote_id_count() const { return dir_.ids_elsewhere(); }
  /// The name another node goes by ("" until its first heartbeat).
  std::string node_name(const std::string& node) const;
  /// Sends a frame from local connection `conn` to the node that holds its
  /// recipient. False when no other live node holds it.
  bool forward_frame(const std::string& hub, CalcKey recipient, CalcKey sender, uint64_t conn,
                     const std::string& endpoint, const HubMessageView& msg);
  /// Sends a broadcast to every other node with endpoints in `hub`.
  void forward_broadcast(const std::string& hub, CalcKey sender, uint64_t conn,
                         const std::string& endpoint, const HubMessageView& msg);

  /// A change of the NATS connection: logged and counted.
  void connection_event(const NatsEvent& e);

  const ClusterStats& stats() const { return stats_; }
  const ClusterDirectory& directory() const { return dir_; }
  const std::string& node_id() const { return config_.node_id; }
  const std::string& name() const { return config_.name; }
  /// False from a failed write to the bucket until one succeeds again.
  bool directory_available() const { return available_; }
  /// True once the watcher has brought everything the bucket held.
  bool caught_up() const { return caught_up_; }

 private:
  struct HubInterest {
    std::string token;  // the hub's name as it enters subjects
    int endpoints = 0;
    std::unique_ptr<NatsSubscription> broadcasts;
    uint64_t sent = 0;                         // broadcasts from here, numbered
    std::map<std::string, uint64_t> received;  // the last number from each node
  };
  /// Counts and reports what is missing before `seq` from `from`; `last`
  /// is the number last seen from there (0: none yet).
  void check_sequence(uint64_t* last, uint64_t seq, const std::string& from);
  void claim(const std::string& key, const Holder& holder);
  void release(const std::string& key, uint64_t conn);
  void on_frame(NatsMessage& m);
  void on_heartbeat(NatsMessage& m);
  void on_entry(StoreEntry& e);
  void on_written(StoreWrite& w);
  void on_state(StoreState& s);
  void on_change(const DirectoryChange& change);
  /// Writes again a claim of this node that another node cleared.
  void restore(const std::string& key, const Holder& holder);
  /// Starts clearing the entries of nodes gone silent, if this node is the
  /// one to do it.
  void start_cleanups();
  /// Hands the store the next few clears of the first cleanup.
  void feed_cleanup();
  void on_cleared(const StoreWrite& w);
  /// An ID that nobody holds now: back to its most recent earlier holder,
  /// if this node is the one to write that.
  void id_released(const DirectoryChange& change);
  /// An entry that gives an ID to a connection here, which this node did
  /// not claim: a return, written here or by another node.
  void id_given(const DirectoryChange& change);
  void beat();
  void publish_heartbeat();
  /// Publishes a frame (to `node`) or a broadcast (`node` null) from local
  /// connection `conn`, numbered `seq`.
  void send(const std::string* node, const std::string& hub, CalcKey sender, uint64_t conn,
            const std::string& endpoint, uint64_t seq, const HubMessageView& msg);
  bool message_ok(const NatsMessage& m, HubMessageView* view);

  asio::io_context& io_;
  NatsConnection& nats_;
  Config config_;
  ClusterPort* port_;
  ClusterDirectory dir_;
  ClusterStats stats_;
  bool available_ = true;
  bool state_known_ = false;
  bool caught_up_ = false;
  std::unique_ptr<NatsSubscription> frames_, heartbeats_;
  std::map<std::string, HubInterest> hubs_;
  /// The tokens of each local connection's hub and endpoint name, made
  /// once at its join rather than for every message it sends.
  struct Tokens {
    std::string hub, endpoint;
  };
  std::unordered_map<uint64_t, Tokens> tokens_;
  // Reused for every message, so that sending and receiving allocate nothing.
  std::string subject_;
  FrameOrigin sending_;
  FrameSubject received_;
  Holder sender_;
  Tokens other_;  // for a connection without tokens_
  /// Keys this node released while its claim waited for the bucket: they
  /// are cleared once the claim's revision is known.
  std::map<std::string, uint64_t> release_after_ack_;
  /// What this node's connections hold, by key, as the router told it: an
  /// entry of it that another node clears is written again.
  std::map<std::string, Holder> held_;
  ClusterDirectory::Clock::time_point last_restore_{};  // one log line an episode
  uint64_t ignored_logged_ = 0;  // entries ignored for want of room, as last logged
  /// The entries of one silent node, cleared a few at a time by compare
  /// and swap on the revision known here, so that a claim made meanwhile
  /// stands.
  struct Cleanup {
    std::string node, name;
    std::vector<std::pair<std::string, uint64_t>> keys;
    size_t sent = 0, answered = 0, cleared = 0;
    bool stopped = false;  // given up: the node came back, or the bucket went
  };
  std::deque<Cleanup> cleanups_;  // the first is under way
  /// Silent nodes whose entries are cleared: not looked for again unless
  /// they are heard again.
  std::set<std::string> cleared_nodes_;
  /// Since when this node has been connected and its loop on time: only a
  /// node that has been so for NODE_SILENCE takes others' silence for real.
  ClusterDirectory::Clock::time_point steady_since_;
  bool connected_ = true;
  ClusterDirectory::Clock::time_point last_beat_;
  std::set<std::string> alive_;                      // other nodes last seen alive, for the log
  std::map<std::string, uint64_t> frames_sent_;      // numbered per receiving node
  std::map<std::string, uint64_t> frames_received_;  // the last number from each node
  asio::steady_timer heartbeat_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // expires with the node
  std::unique_ptr<DirectoryStore> store_;                 // last: its threads post into the above
};

}  // namespace cluster
}  // namespace veskhub

#endif
