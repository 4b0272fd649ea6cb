#ifndef VESKHUB_ROUTER_H
#define VESKHUB_ROUTER_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "accessconfig.h"
#include "hubmessage.h"
#include "hubstats.h"
#include "peeraddress.h"
#include "reassembler.h"

namespace veskhub {

/// Names a connection for as long as the process runs; never reused, so a
/// late event for a closed connection cannot reach a new one.
using ConnId = uint64_t;

/// What the routing needs from the connections it routes between. The
/// server implements it over sockets, the tests in memory.
class RouterSink {
 public:
  virtual ~RouterSink() = default;

  /// Queues a copy of `size` bytes for connection `to`. False when its
  /// outbound queue is full; the router then gives that connection up.
  virtual bool deliver(ConnId to, const uint8_t* bytes, size_t size) = 0;

  /// Closes a connection that the router has given up on. The router has
  /// already forgotten it and takes no further events for it.
  virtual void close(ConnId id) = 0;

  /// One line for the log, without its line break.
  virtual void log(const std::string& line) = 0;

  /// A line about a client the hub gave up on (refused, too slow to read),
  /// which an operator looking for trouble should find: filed as a warning
  /// where the log keeps priorities.
  virtual void warn(const std::string& line) { log(line); }

  /// Milliseconds on a clock that never goes back; it wraps, and only the
  /// difference between two readings counts. The steady clock unless a
  /// test sets the time.
  virtual uint32_t now_ms();
};

/// Why a message from a joined endpoint was dropped; indexes
/// EndpointCounters::dropped.
enum DropCause {
  DROP_UNKNOWN_RECIPIENT,
  DROP_OWN_RECIPIENT,
  DROP_SPOOFED_SENDER,
  DROP_MALFORMED_FRAME,
  DROP_MALFORMED_CALCID,
  DROP_ID_LIMIT,
  DROP_MOVE_LIMIT,
  DROP_UNKNOWN_TYPE,
  DROP_CAUSES
};

/// What one connection did since it connected: plain increments on the
/// routing path, read only when someone asks for the hub's status. "In" is
/// what the hub took from it and passed on, "out" what it was handed.
struct EndpointCounters {
  uint64_t frames_in = 0;
  uint64_t frames_out = 0;
  uint64_t broadcasts_in = 0;
  uint64_t broadcasts_out = 0;
  uint64_t bytes_in = 0;   // everything read from its socket
  uint64_t bytes_out = 0;  // everything queued for it
  uint64_t dropped[DROP_CAUSES] = {};
};

class EndpointView;

/// Told of every change to the hubs' membership, for the status page. Not
/// told of routing: that is counted, not reported.
class RouterObserver {
 public:
  virtual ~RouterObserver() = default;
  virtual void endpoint_joined(const EndpointView& e) = 0;
  /// Called while `e` still holds its IDs, just before it is forgotten.
  virtual void endpoint_left(const EndpointView& e) = 0;
  /// `e` now holds `key` (announced, spoken for, or back from an endpoint
  /// that left); `from` held it until now, 0 for an ID new to the hub.
  virtual void id_held(const EndpointView& e, CalcKey key, ConnId from) = 0;
  /// `endpoint` on another node (`node` names it) now holds `key`, which
  /// `e` held until now. A join elsewhere that replaces an endpoint here
  /// is an endpoint_left.
  virtual void id_taken(const EndpointView& e, CalcKey key, const std::string& endpoint,
                        const std::string& node) = 0;
};

/// The other nodes, for a router that is one node of a cluster. The router
/// tells it what its own endpoints do and hands it what no endpoint here
/// can take; what the other nodes send and take comes back through the
/// router's remote_* calls.
class RouterCluster {
 public:
  virtual ~RouterCluster() = default;

  virtual void joined(const std::string& hub, const std::string& endpoint, ConnId conn,
                      const std::string& address) = 0;
  /// `ids`: every ID the connection announced, held or not.
  virtual void left(const std::string& hub, const std::string& endpoint, ConnId conn,
                    const std::vector<CalcKey>& ids) = 0;
  /// Connection `conn` here holds `id` from now on.
  virtual void claimed(const std::string& hub, CalcKey id, const std::string& endpoint,
                       ConnId conn) = 0;

  /// Whether an endpoint on another node holds `id`; its name, and the
  /// node's, for the log.
  virtual bool id_elsewhere(const std::string& hub, CalcKey id, std::string* endpoint,
                            std::string* node) = 0;
  /// Whether `endpoint` is joined on another node, and from which address.
  virtual bool endpoint_elsewhere(const std::string& hub, const std::string& endpoint,
                                  std::string* address, std::string* node) = 0;

  /// Endpoints of `hub` joined on other nodes that are up. Counted with
  /// the hub's own against its cap.
  virtual size_t endpoints_elsewhere(const std::string& hub) = 0;
  /// IDs held on other nodes, in every hub: this node keeps them too, so
  /// they count against its cap of IDs.
  virtual size_t ids_elsewhere() = 0;

  /// Whether the cluster says which earlier holder an ID returns to when
  /// its holder here leaves: it can while its directory takes writes.
  /// While it cannot, the ID returns to an earlier holder here, if any.
  virtual bool decides_returns() = 0;

  /// Sends a frame from connection `conn` (endpoint `endpoint`) to the
  /// node that holds its recipient; false when no other node does.
  virtual bool forward_frame(const std::string& hub, CalcKey recipient, CalcKey sender, ConnId conn,
                             const std::string& endpoint, const HubMessageView& msg) = 0;
  virtual void forward_broadcast(const std::string& hub, CalcKey sender, ConnId conn,
                                 const std::string& endpoint, const HubMessageView& msg) = 0;
};

/// The hub without its sockets: fed with what each connection sends, it
/// keeps the virtual hubs, their endpoints and the calculator IDs that each
/// endpoint has announced, and passes every frame and broadcast on to the
/// connections that should have it, byte for byte.
///
/// A connection is closed for what shows it is not a bridge, or that its
/// stream is lost: a first message that is not a well-formed join, a second
/// join, a length no bridge can take. A single bad message from a joined
/// bridge (a calculator ID that is not ten upper-case hex digits, a frame
/// too short or without its marker, an unknown type) is dropped and
/// counted instead: its length keeps the stream in step, and closing would
/// cut off every calculator behind that bridge.
///
/// A calculator ID belongs to the endpoint that announced it last, and an
/// endpoint that announced it earlier on the same connection takes it back
/// with its next frame or broadcast from it: a calculator that moved away
/// and back, or an ID that someone else announced, is reachable at its
/// bridge again at once, while an ID never announced on a connection is
/// never accepted from it. When the holder leaves, the ID returns to the
/// most recent earlier holder still there; in a cluster that holder may be
/// on another node, so the cluster says which one. Moves of one ID are rate-limited
/// so that a tug of war costs neither the log nor the routing.
///
/// As a node of a cluster, the same rules hold across nodes: what no
/// endpoint here holds goes to the node that does, broadcasts to every
/// other node as well, an ID announced elsewhere moves there, and a join
/// elsewhere under a name in use here (from the same address) replaces it.
/// An ID held on another node is a claim without a holder here. The caps
/// of a hub count every node: its endpoint cap the hub's endpoints on all
/// of them, the ID cap the IDs held elsewhere as well, and the move limit
/// the moves to and from other nodes.
///
/// Who may join which hub, and the caps, come from an AccessConfig. The
/// rules live here, not in the server, so that every layer that feeds the
/// router (a socket server, a node of a cluster) enforces the same ones.
class HubRouter {
 public:
  /// More than any bridge will ever see on its link; a bound so that one
  /// client cannot fill the hub's memory with announcements.
  static constexpr size_t MAX_IDS_PER_ENDPOINT = 4096;
  /// Moves of one ID in one second; more are refused.
  static constexpr unsigned MAX_MOVES_PER_SECOND = 4;

  /// With `verbose`, one log line for every message routed or dropped.
  HubRouter(RouterSink* sink, bool verbose);

  /// Takes new rules. Endpoints they no longer allow are closed, each with
  /// a log line; the others stay, also where a hub is now above its cap.
  void set_access(AccessConfig config);
  const AccessConfig& access() const { return access_; }

  /// A new connection from `address`; `peer` names its far end in log
  /// lines. False, with a log line, when that address already has its cap
  /// of connections: the router keeps nothing and the caller closes it.
  bool connected(ConnId id, const PeerAddress& address, const std::string& peer);

  /// Bytes that arrived on a connection, in any split. Deliveries and
  /// closes happen through the sink before this returns.
  void received(ConnId id, const uint8_t* data, size_t size);

  /// The far end went away (end of stream, reset, failed write).
  void disconnected(ConnId id);

  /// True once the connection has joined a hub.
  bool joined(ConnId id) const;

  /// Closes a connection that has not joined, with `why` in the log line.
  /// With `flood`, the refusal is one that a flood repeats, and its log
  /// lines are limited to a few a second.
  void refuse_unjoined(ConnId id, const std::string& why, bool flood = false);

  /// Told of joins, leaves and announcements from now on; null for nobody.
  void set_observer(RouterObserver* observer) { observer_ = observer; }

  /// Makes this router one node of a cluster (null: none). Set it before
  /// the first connection and clear it only once none is left.
  void set_cluster(RouterCluster* cluster) { cluster_ = cluster; }

  /// A frame from another node; false when no endpoint here holds its
  /// recipient.
  bool remote_frame(const std::string& hub, CalcKey recipient, const HubMessageView& msg);
  /// A broadcast from another node, for every endpoint of `hub` here.
  void remote_broadcast(const std::string& hub, const HubMessageView& msg);
  /// `endpoint` on node `node` now holds `id`, which connection `conn` held.
  void remote_took_id(const std::string& hub, CalcKey id, ConnId conn, const std::string& endpoint,
                      const std::string& node);
  /// Whether connection `conn` is an endpoint of `hub` that announced `id`
  /// and claims it still; *holds when it holds it now.
  bool claims_id(const std::string& hub, CalcKey id, ConnId conn, bool* holds) const;
  /// The cluster gives `id`, which nobody holds now, back to `conn`, one of
  /// its earlier holders. False when that connection no longer claims it.
  bool remote_returned_id(const std::string& hub, CalcKey id, ConnId conn);
  /// A join on node `node` took the name of connection `conn`.
  void remote_took_endpoint(const std::string& hub, const std::string& endpoint, ConnId conn,
                            const std::string& node);

  /// One virtual hub as the status page sees it, built on request.
  struct HubView {
    const std::string* name;
    uint64_t messages;  // taken from its endpoints since it was created
    std::vector<EndpointView> endpoints;
  };
  /// Every virtual hub with its endpoints, in no particular order.
  std::vector<HubView> hubs() const;
  size_t calculator_count() const;

  const HubStats& stats() const { return stats_; }
  size_t connection_count() const { return conns_.size(); }
  size_t endpoint_count() const;
  /// IDs held or claimed, once per endpoint that announced each.
  size_t id_count() const { return claims_total_; }
  size_t connections_from(const PeerAddress& address) const;

  /// Checks the cross-references between connections, endpoints and IDs;
  /// false, with the first fault in *err, if any is broken.
  bool consistent(std::string* err) const;

 private:
  friend class EndpointView;
  struct Hub;
  struct Connection {
    ConnId id = 0;
    PeerAddress address;
    std::string peer;
    Reassembler reassembler;
    Hub* hub = nullptr;  // set once joined
    std::string localname;
    size_t member_index = 0;  // where it sits in hub->members
    /// Every ID announced here and still claimed: held in hub->claims, or
    /// waiting in hub->earlier.
    std::vector<CalcKey> ids;
    bool id_cap_logged = false;
    std::time_t joined_at = 0;
    EndpointCounters counters;
  };
  /// Who holds one ID, and how often it moved lately.
  struct Claim {
    Connection* holder;      // null: an endpoint on another node
    uint32_t window_ms = 0;  // start of the second that `moves` counts
    uint8_t moves = 0;
    bool limit_logged = false;
  };
  struct Hub {
    std::string name;
    std::unordered_map<std::string, Connection*> endpoints;
    std::vector<Connection*> members;  // the endpoints, in a form to walk
    std::unordered_map<CalcKey, Claim> claims;
    /// For an ID that other endpoints still here announced before its
    /// holder: those, the most recent holder last. Only contested IDs have
    /// an entry, so the common case costs one small node per ID.
    std::unordered_map<CalcKey, std::vector<Connection*>> earlier;
    uint64_t messages = 0;
  };
  /// A few log lines a second for a kind of refusal that a flood can
  /// repeat; the next line that is written counts those left out.
  struct LogLimiter {
    static constexpr unsigned LINES_PER_SECOND = 10;
    uint32_t window_ms = 0;
    unsigned lines = 0;
    uint64_t suppressed = 0;
  };

  /// False when the message cost the connection its life (and so `c`).
  bool handle(Connection& c, const HubMessageView& msg);
  bool join(Connection& c, const HubMessageView& msg);
  void announce(Connection& c, const HubMessageView& msg);
  void route_frame(Connection& c, const HubMessageView& msg);
  void route_broadcast(Connection& c, const HubMessageView& msg);
  bool sender_checked(Connection& c, const HubMessageView& msg);
  bool claims(const Hub& hub, const Connection& c, CalcKey key) const;
  bool may_claim(Connection& c, CalcKey key);
  /// One more move of the claim's ID in the second it counts; a move that
  /// another node made counts even past the limit.
  void count_move(Claim& claim);
  bool move(Connection& c, CalcKey key, Claim& claim);
  void hold(Hub& hub, CalcKey key, Claim& claim, Connection& c);
  std::string holder_name(const Hub& hub, CalcKey key, const Claim& claim) const;
  /// Hands `msg` to every member of `hub` but `except`.
  void broadcast_to(Hub& hub, const Connection* except, const HubMessageView& msg);
  /// Hands `msg` to `to`, or gives `to` up when its queue is full.
  bool deliver(Connection& to, const HubMessageView& msg);

  void refuse(Connection& c, const std::string& why, LogLimiter* limiter = nullptr);
  void log_limited(LogLimiter& limiter, const std::string& line);
  void drop_slow(Connection& c);
  void release(Connection& c);
  void forget(Connection& c, bool close);
  void drop(Connection& c, DropCause cause, uint64_t* total);

  std::string who(const Connection& c) const;
  std::string endpoint_name(const Connection& c) const;

  RouterSink* sink_;
  RouterCluster* cluster_ = nullptr;
  RouterObserver* observer_ = nullptr;
  bool verbose_;  // checked before a line is built: routing must not pay for it
  HubStats stats_;
  std::unordered_map<ConnId, Connection> conns_;
  std::unordered_map<std::string, Hub> hubs_;
  std::unordered_map<PeerAddress, uint32_t, PeerAddressHash> per_address_;
  AccessConfig access_;
  size_t claims_total_ = 0;
  LogLimiter address_cap_log_, join_refusal_log_, ids_cap_log_, unjoined_log_;
  std::vector<Connection*> overflowed_;  // reused by every broadcast
};

/// Read-only access to one joined endpoint, valid until the router next
/// takes an event.
class EndpointView {
 public:
  ConnId id() const { return c_->id; }
  const std::string& hub() const { return c_->hub->name; }
  const std::string& name() const { return c_->localname; }
  const std::string& peer() const { return c_->peer; }
  std::time_t joined_at() const { return c_->joined_at; }
  /// The calculator IDs it holds now, in no particular order.
  std::vector<CalcKey> ids() const;
  const EndpointCounters& counters() const { return c_->counters; }

 private:
  friend class HubRouter;
  explicit EndpointView(const HubRouter::Connection* c) : c_(c) {}
  const HubRouter::Connection* c_;
};

}  // namespace veskhub

#endif
