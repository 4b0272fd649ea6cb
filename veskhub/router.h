#ifndef VESKHUB_ROUTER_H
#define VESKHUB_ROUTER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "hubmessage.h"
#include "hubstats.h"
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
class HubRouter {
 public:
  /// More than any bridge will ever see on its link; a bound so that one
  /// client cannot fill the hub's memory with announcements.
  static constexpr size_t MAX_IDS_PER_ENDPOINT = 4096;

  /// With `verbose`, one log line for every message routed or dropped.
  HubRouter(RouterSink* sink, bool verbose);

  /// A new connection; `peer` names its far end in log lines.
  void connected(ConnId id, const std::string& peer);

  /// Bytes that arrived on a connection, in any split. Deliveries and
  /// closes happen through the sink before this returns.
  void received(ConnId id, const uint8_t* data, size_t size);

  /// The far end went away (end of stream, reset, failed write).
  void disconnected(ConnId id);

  /// True once the connection has joined a hub.
  bool joined(ConnId id) const;

  /// Closes a connection that has not joined, with `why` in the log line.
  void refuse_unjoined(ConnId id, const std::string& why);

  const HubStats& stats() const { return stats_; }
  size_t connection_count() const { return conns_.size(); }
  size_t endpoint_count() const;

  /// Checks the cross-references between connections, endpoints and IDs;
  /// false, with the first fault in *err, if any is broken.
  bool consistent(std::string* err) const;

 private:
  struct Hub;
  struct Connection {
    ConnId id = 0;
    std::string peer;
    Reassembler reassembler;
    Hub* hub = nullptr;  // set once joined
    std::string localname;
    size_t member_index = 0;   // where it sits in hub->members
    std::vector<CalcKey> ids;  // exactly the IDs it holds in hub->holders
  };
  struct Hub {
    std::string name;
    std::unordered_map<std::string, Connection*> endpoints;
    std::vector<Connection*> members;  // the endpoints, in a form to walk
    std::unordered_map<CalcKey, Connection*> holders;
  };

  /// False when the message cost the connection its life (and so `c`).
  bool handle(Connection& c, const HubMessageView& msg);
  bool join(Connection& c, const HubMessageView& msg);
  void announce(Connection& c, const HubMessageView& msg);
  void route_frame(Connection& c, const HubMessageView& msg);
  void route_broadcast(Connection& c, const HubMessageView& msg);
  bool sender_checked(Connection& c, const HubMessageView& msg);

  void refuse(Connection& c, const std::string& why);
  void drop_slow(Connection& c);
  void release(Connection& c);
  void forget(Connection& c, bool close);

  std::string who(const Connection& c) const;
  std::string endpoint_name(const Connection& c) const;

  RouterSink* sink_;
  bool verbose_;  // checked before a line is built: routing must not pay for it
  HubStats stats_;
  std::unordered_map<ConnId, Connection> conns_;
  std::unordered_map<std::string, Hub> hubs_;
  std::vector<Connection*> overflowed_;  // reused by every broadcast
};

}  // namespace veskhub

#endif
