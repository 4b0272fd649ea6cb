/*
 * Routes messages between connections that joined the same hub and keeps the tables this needs.
 * Input enters at received(), is cut into messages by the connection's Reassembler and goes
 * through handle(): a join first, then calculator IDs, frames and broadcasts. For each ID a hub
 * has one claim, whose holder receives the frames, and a list in earlier of connections waiting to
 * take it back; a connection's ids lists both kinds. A joined connection goes out through
 * release(), which undoes its hub entries, and then forget(), which destroys it. The remote_
 * methods apply what happened on other nodes.
 */
#include "router.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "logtext.h"

namespace veskhub {

namespace {

/// A table that has shrunk to a fraction of its buckets gives them back.
template <typename Map>
void shrink(Map& map) {
  // An example: 1024 buckets with 100 entries are above 8 * 100 and are given back, with 200
  // entries they stay. Up to 64 buckets are left alone, so small tables don't rehash over and
  // over. Rehashing invalidates iterators but not pointers to elements, which matters because hubs
  // and connections are held by pointer.
  if (map.bucket_count() > 64 && map.bucket_count() > 8 * map.size()) map.rehash(0);
}

// Removes the first match and keeps the order of the rest, which the lists in earlier depend on:
// their last entry is the most recent holder. A value that is not there changes nothing.
template <typename T>
void erase_one(std::vector<T>& v, const T& value) {
  auto pos = std::find(v.begin(), v.end(), value);
  if (pos != v.end()) v.erase(pos);
}

}  // namespace

// The count is cut to 32 bits and wraps after about 49.7 days. Times from it may therefore only be
// compared by unsigned subtraction, as in now - window_ms, which stays right across one wrap. The
// steady clock keeps changes of the wall clock out of the rate limits.
uint32_t RouterSink::now_ms() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The sink is used without a null check throughout, while cluster_ and observer_ are optional and
// tested before each use.
HubRouter::HubRouter(RouterSink* sink, bool verbose) : sink_(sink), verbose_(verbose) {}

// Puts new rules in force and closes joined connections whose hub is no longer listed or whose
// address is no longer allowed. Caps are not applied to what is already there: a hub above a
// lowered max_endpoints keeps its members and only turns new names away.
void HubRouter::set_access(AccessConfig config) {
  access_ = std::move(config);
  // Offenders are collected first and removed afterwards, since release() reorders the member list
  // and may erase the hub this loop is standing on. Connection ids are kept rather than pointers,
  // so one that is gone by its turn is skipped.
  std::vector<std::pair<ConnId, std::string>> banned;
  for (const auto& h : hubs_) {
    const HubRule* rule = access_.rule_for(h.first);
    for (const Connection* m : h.second.members) {
      if (!rule)
        banned.emplace_back(m->id,
                            "hub " + quoted(h.first) + " is not listed, " + access_.default_where);
      else if (!rule->allows(m->address))
        banned.emplace_back(m->id, rule->where + " does not allow " + m->address.text());
    }
  }
  for (const auto& b : banned) {
    auto it = conns_.find(b.first);
    if (it == conns_.end()) continue;
    Connection& c = it->second;
    // Logged before release(), which clears the hub that who() names.
    sink_->log("leave " + who(c) + ": no longer allowed: " + b.second);
    ++stats_.leaves;
    ++stats_.closed_by_rules;
    release(c);
    forget(c, true);
  }
}

// Files a new connection under its id, or returns false if its address is at the cap. With a cap
// of 3, the fourth connection finds n at 3 and is refused. A refused one is not filed, so later
// calls with its id find nothing and do nothing.
bool HubRouter::connected(ConnId id, const PeerAddress& address, const std::string& peer) {
  uint32_t& n = per_address_[address];
  if (n >= access_.max_connections_per_address) {
    ++stats_.refused_connections;
    log_limited(address_cap_log_, "refused " + peer + ": " + address.text() + " has " +
                                      std::to_string(n) + " connections, its cap");
    return false;
  }
  // Undone by forget(), which counts the address down again and removes its entry at zero.
  ++n;
  Connection& c = conns_[id];
  c.id = id;
  c.address = address;
  c.peer = peer;
  if (verbose_) sink_->log("connection from " + peer);
  return true;
}

size_t HubRouter::connections_from(const PeerAddress& address) const {
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

// Takes one read of any size: it may hold several messages, part of one, or both. The loop runs
// until the reassembler has used up the input or the connection is refused. An unknown id is
// ignored, which covers input that comes in after the router has closed a connection.
void HubRouter::received(ConnId id, const uint8_t* data, size_t size) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Connection& c = it->second;
  c.counters.bytes_in += size;
  stats_.bytes_received += size;
  for (;;) {
    HubMessageView msg;
    switch (c.reassembler.next(&data, &size, &msg)) {
      case Reassembler::Status::NeedMore: return;
      case Reassembler::Status::Oversized:
        ++stats_.oversized;
        // refuse() destroys c and the reassembler within it, so the rest of the input is left
        // unread.
        refuse(c, "message length " + std::to_string(c.reassembler.oversized_length()) + " above " +
                      std::to_string(MAX_INBOUND_LENGTH));
        return;
      case Reassembler::Status::Message:
        // False means that c has been refused and no longer exists; another turn of the loop would
        // use a dead reassembler.
        if (!handle(c, msg)) return;
        break;
    }
  }
}

// For a connection that is already closed on the outside, hence forget() without a call to the
// sink's close(). If the router dropped it earlier, the id is not found and nothing is counted
// twice.
void HubRouter::disconnected(ConnId id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Connection& c = it->second;
  if (c.hub) {
    sink_->log("leave " + who(c) + ": connection closed");
    ++stats_.leaves;
    release(c);
  } else {
    if (verbose_) sink_->log("closed " + c.peer + " before joining");
  }
  forget(c, false);
}

bool HubRouter::joined(ConnId id) const {
  auto it = conns_.find(id);
  return it != conns_.end() && it->second.hub;
}

// Leaves a connection alone that has joined in the meantime or is gone. With flood set, the log
// lines share one limiter, so that many such refusals at once cannot fill the log.
void HubRouter::refuse_unjoined(ConnId id, const std::string& why, bool flood) {
  auto it = conns_.find(id);
  if (it != conns_.end() && !it->second.hub)
    refuse(it->second, why, flood ? &unjoined_log_ : nullptr);
}

// The views point at the hub names and connections themselves, not at copies. Use them before the
// next call that changes the router, since a leave can destroy what they point to.
std::vector<HubRouter::HubView> HubRouter::hubs() const {
  std::vector<HubView> out;
  out.reserve(hubs_.size());
  for (const auto& h : hubs_) {
    HubView v{&h.second.name, h.second.messages, {}};
    v.endpoints.reserve(h.second.members.size());
    for (const Connection* m : h.second.members) v.endpoints.push_back(EndpointView(m));
    out.push_back(std::move(v));
  }
  return out;
}

// Counts claims with a holder here. A claim without one stands for an ID that is held on another
// node, or whose return is not decided yet, while connections here wait for it.
size_t HubRouter::calculator_count() const {
  size_t n = 0;
  for (const auto& h : hubs_)
    for (const auto& k : h.second.claims) n += k.second.holder != nullptr;
  return n;
}

// Needs a joined connection, as it looks into the hub's claims. release() therefore tells the
// observer of a leave before it takes the entries apart.
std::vector<CalcKey> EndpointView::ids() const {
  // Those it announced and waits to take back are not its to show.
  std::vector<CalcKey> held;
  for (CalcKey key : c_->ids) {
    auto k = c_->hub->claims.find(key);
    if (k != c_->hub->claims.end() && k->second.holder == c_) held.push_back(key);
  }
  return held;
}

size_t HubRouter::endpoint_count() const {
  size_t n = 0;
  for (const auto& h : hubs_) n += h.second.members.size();
  return n;
}

// Returns true while c lives on and false once it has been refused and destroyed. A message that
// is merely dropped, such as one of unknown type, still gives true.
bool HubRouter::handle(Connection& c, const HubMessageView& msg) {
  ++stats_.messages;
  if (!c.hub) {
    if (msg.type() != HUB_JOIN) {
      refuse(c, "first message is not a join (type " + type_text(msg.type()) + ")");
      return false;
    }
    return join(c, msg);
  }
  ++c.hub->messages;
  switch (msg.type()) {
    case HUB_JOIN: refuse(c, "second join"); return false;
    case HUB_CALCID: announce(c, msg); break;
    case HUB_FRAME: route_frame(c, msg); break;
    case HUB_BROADCAST: route_broadcast(c, msg); break;
    default:
      drop(c, DROP_UNKNOWN_TYPE, &stats_.dropped_unknown_type);
      if (verbose_)
        sink_->log("dropped message of type " + type_text(msg.type()) + " from " + who(c));
      break;
  }
  return true;
}

// Checks that can refuse come before anything is changed: the format, the hub's rule, the address,
// the name's present owner and the cap. Only then is an older connection of that name removed and
// c entered. Until c.hub is set, refuse() treats c as unjoined and has no hub entries to undo.
bool HubRouter::join(Connection& c, const HubMessageView& msg) {
  JoinRequest req;
  std::string err;
  if (!parse_join(msg, &req, &err)) {
    refuse(c, err);
    return false;
  }

  const HubRule* rule = access_.rule_for(req.hubname);
  if (!rule) {
    refuse(c, "hub " + quoted(req.hubname) + " is not listed, " + access_.default_where,
           &join_refusal_log_);
    return false;
  }
  if (!rule->allows(c.address)) {
    refuse(c, rule->where + " does not allow " + c.address.text(), &join_refusal_log_);
    return false;
  }

  // A bridge that restarts joins again before the hub has noticed that its
  // old connection is dead; the newer connection from the same address wins
  // at once. From elsewhere it would be a takeover: refused while the older
  // connection lives (keep-alive and the user timeout find a dead one soon).
  // The same holds for a name joined on another node.
  auto hit = hubs_.find(req.hubname);
  // A connection on this node that has the name already. Other nodes are asked only if there is
  // none.
  Connection* old = nullptr;
  if (hit != hubs_.end()) {
    auto e = hit->second.endpoints.find(req.localname);
    if (e != hit->second.endpoints.end()) old = e->second;
  }
  std::string address, node;
  bool elsewhere =
      !old && cluster_ && cluster_->endpoint_elsewhere(req.hubname, req.localname, &address, &node);

  // A new name counts against the cap with the endpoints of the hub on
  // every node. Two nodes admitting joins at the same instant can each
  // see room for one more, so the hub may overshoot by the joins that are
  // in flight between nodes (a millisecond or so): the cap bounds a flood,
  // it is not a lock.
  if (!old && !elsewhere) {
    // With a cap of 4, three endpoints here and one elsewhere make 4, and a new name is refused. A
    // join that replaces an endpoint skips this test because it leaves the number as it was, so a
    // bridge can return to a full hub.
    size_t endpoints = (hit != hubs_.end() ? hit->second.members.size() : 0) +
                       (cluster_ ? cluster_->endpoints_elsewhere(req.hubname) : 0);
    if (endpoints >= rule->max_endpoints) {
      refuse(c,
             "hub " + quoted(req.hubname) + " has " + std::to_string(endpoints) +
                 " endpoints, the cap of " + rule->where,
             &join_refusal_log_);
      return false;
    }
  }

  std::string replaced_peer;
  if (old) {
    if (old->address != c.address) {
      refuse(c, endpoint_name(*old) + " is in use from another address (" + old->peer + ")",
             &join_refusal_log_);
      return false;
    }
    // The old one goes first, since that may empty and remove its hub.
    replaced_peer = old->peer;
    // The log line and replaced_peer are made while the old connection still exists; forget()
    // destroys it.
    sink_->log("leave " + who(*old) + ": replaced by a new join from " + c.peer);
    ++stats_.leaves;
    ++stats_.replaced;
    // This has to happen before c is entered: release() erases the endpoint by its name, so run
    // later it would take out the new connection's entry.
    release(*old);
    forget(*old, true);
  } else if (elsewhere) {
    // The cluster gives the address as text, so the texts are compared. There is nothing to
    // release here, as the old endpoint's entries are on its own node.
    if (address != c.address.text()) {
      refuse(c,
             quoted(req.hubname) + "/" + quoted(req.localname) +
                 " is in use from another address on node " + quoted(node),
             &join_refusal_log_);
      return false;
    }
    replaced_peer = "the endpoint on node " + quoted(node);
  }

  // Looked up afresh, because hit is dangling if the old connection was the hub's only member and
  // release() erased the hub. A new hub must get its name at once: log lines, cluster calls and
  // the erasing of the hub use it.
  auto h = hubs_.try_emplace(req.hubname);
  Hub& hub = h.first->second;
  if (h.second) hub.name = req.hubname;
  c.hub = &hub;
  c.localname = std::move(req.localname);
  // The position in members lets release() take c out without a search; the two must stay in step.
  c.member_index = hub.members.size();
  hub.members.push_back(&c);
  hub.endpoints[c.localname] = &c;
  c.joined_at = std::time(nullptr);
  ++stats_.joins;
  if (observer_) observer_->endpoint_joined(EndpointView(&c));
  sink_->log("join " + who(c) + (replaced_peer.empty() ? "" : ", replacing " + replaced_peer));
  // The cluster is told once this node's tables show the endpoint in full.
  if (cluster_) cluster_->joined(hub.name, c.localname, c.id, c.address.text());
  return true;
}

// Handles an ID that c says it has. If c holds it already, nothing changes. If nobody here claims
// it, c becomes the holder. If it is claimed here, c tries to take it over, and when the move
// limit forbids that, a first-time claimant is put at the end of the waiting list. Thus an ID in
// c.ids is either held by c or has c waiting for it.
void HubRouter::announce(Connection& c, const HubMessageView& msg) {
  CalcKey key;
  std::string err;
  if (!parse_calcid(msg, &key, &err)) {
    drop(c, DROP_MALFORMED_CALCID, &stats_.dropped_malformed_calcid);
    if (verbose_) sink_->log("dropped " + err + " from " + who(c));
    return;
  }
  Hub& hub = *c.hub;
  auto h = hub.claims.find(key);
  if (h != hub.claims.end() && h->second.holder == &c) {
    ++stats_.announcements;  // a repeat changes nothing
    return;
  }
  // True if c announced the ID before and waits to take it back. It is in c.ids and in
  // claims_total_ already, so the caps are not asked again and it is not added a second time.
  bool claimed = h != hub.claims.end() && claims(hub, c, key);
  if (!claimed && !may_claim(c, key)) return;
  ++stats_.announcements;
  if (!claimed) {
    c.ids.push_back(key);
    ++claims_total_;
  }
  if (h == hub.claims.end()) {
    // The claim's rate window starts now. Taking the ID from another node counts as the first move
    // in it, so a tug of war is limited even when this node has just learned of the ID.
    Claim& claim = hub.claims.emplace(key, Claim{&c, sink_->now_ms()}).first->second;
    if (observer_) observer_->id_held(EndpointView(&c), key, 0);
    std::string endpoint, node;
    if (cluster_ && cluster_->id_elsewhere(hub.name, key, &endpoint, &node)) {
      ++claim.moves;
      ++stats_.id_moves;
      sink_->log("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " moved from " +
                 quoted(endpoint) + " to " + quoted(c.localname));
    } else if (verbose_) {
      sink_->log("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " at " +
                 quoted(c.localname));
    }
    // Comes after the question to id_elsewhere(), which has to see the directory as it was before
    // this claim.
    if (cluster_) cluster_->claimed(hub.name, key, c.localname, c.id);
    return;
  }
  // The calculator was plugged into another bridge: it is reachable there
  // from now on, until the old one speaks for it again.
  if (!move(c, key, h->second) && !claimed) hub.earlier[key].push_back(&c);
}

// Tests both caps for an ID that c does not claim yet: the one per endpoint and the one for the
// whole hub server. A refused ID is counted as a drop and the connection stays.
bool HubRouter::may_claim(Connection& c, CalcKey key) {
  if (c.ids.size() >= MAX_IDS_PER_ENDPOINT) {
    drop(c, DROP_ID_LIMIT, &stats_.dropped_id_limit);
    if (!c.id_cap_logged || verbose_)
      sink_->warn("dropped calculator IDs from " + who(c) + ": it holds " +
                  std::to_string(c.ids.size()) + ", the cap per endpoint");
    // Later excess IDs from this connection are counted but, unless verbose, not logged.
    c.id_cap_logged = true;
    return false;
  }
  // IDs held on other nodes sit in this node's copy of the directory: they
  // count too, so that no node's flood fills another's memory. One that
  // moves here from another node adds nothing.
  size_t ids = claims_total_;
  // claims_total_ counts claims, so an ID announced by two connections here counts twice. With
  // max_ids at 100, 60 here and 40 elsewhere, a new ID is refused; one of those 40 is first taken
  // off, which gives 99, and is let in.
  if (cluster_) {
    std::string endpoint, node;
    ids += cluster_->ids_elsewhere();
    if (cluster_->id_elsewhere(c.hub->name, key, &endpoint, &node)) --ids;
  }
  if (ids >= access_.max_ids) {
    drop(c, DROP_ID_LIMIT, &stats_.dropped_id_limit);
    log_limited(ids_cap_log_, "dropped calculator ID from " + who(c) + ": the hub holds " +
                                  std::to_string(ids) + " IDs, its cap");
    return false;
  }
  return true;
}

// Tells whether c is waiting for the ID. For the present holder it is false, as a holder is not in
// the earlier list, so callers test the holder separately.
bool HubRouter::claims(const Hub& hub, const Connection& c, CalcKey key) const {
  auto e = hub.earlier.find(key);
  return e != hub.earlier.end() &&
         std::find(e->second.begin(), e->second.end(), &c) != e->second.end();
}

// Counts in windows that begin with a move: if one starts at 5000, a move at 5999 still belongs to
// it and one at 6000 opens the next. The count stops at UINT8_MAX instead of wrapping to 0, as
// moves made by other nodes are counted here without being limited.
void HubRouter::count_move(Claim& claim) {
  uint32_t now = sink_->now_ms();
  if (now - claim.window_ms >= 1000) {
    claim.window_ms = now;
    claim.moves = 0;
    claim.limit_logged = false;
  }
  if (claim.moves < UINT8_MAX) ++claim.moves;
}

// Makes c the holder of an ID that has a claim in its hub and is not held by c. On false, the
// holder and the waiting list are as before. The warning is given once per window, since the flag
// is cleared only when count_move() opens a new one.
bool HubRouter::move(Connection& c, CalcKey key, Claim& claim) {
  Hub& hub = *c.hub;
  if (sink_->now_ms() - claim.window_ms < 1000 && claim.moves >= MAX_MOVES_PER_SECOND) {
    ++stats_.id_moves_limited;
    if (!claim.limit_logged)
      sink_->warn("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " stays at " +
                  holder_name(hub, key, claim) + ": more than " +
                  std::to_string(MAX_MOVES_PER_SECOND) + " moves in a second");
    claim.limit_logged = true;
    return false;
  }
  count_move(claim);
  // Name and id of the old holder are read before hold() overwrites them and tells the cluster. An
  // id of 0 stands for no holder on this node.
  std::string from = holder_name(hub, key, claim);
  ConnId from_id = claim.holder ? claim.holder->id : 0;
  // The old holder goes to the end, as the first to get the ID back. With B holding and A, C
  // waiting, a move to C leaves A, B waiting. The list ends up empty if the ID was held on another
  // node and nobody else waits; it is then erased, because empty lists are not kept.
  std::vector<Connection*>& waiting = hub.earlier[key];
  erase_one(waiting, &c);
  if (claim.holder) waiting.push_back(claim.holder);
  if (waiting.empty()) hub.earlier.erase(key);
  hold(hub, key, claim, c);
  ++stats_.id_moves;
  if (observer_) observer_->id_held(EndpointView(&c), key, from_id);
  sink_->log("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " moved from " +
             from + " to " + quoted(c.localname));
  return true;
}

// Sets the holder and announces it to the cluster. Keeping the waiting list right is up to the
// caller: c must not be on it.
void HubRouter::hold(Hub& hub, CalcKey key, Claim& claim, Connection& c) {
  claim.holder = &c;
  if (cluster_) cluster_->claimed(hub.name, key, c.localname, c.id);
}

// For log lines. A claim without a holder belongs to another node, whose endpoint is named if the
// cluster knows it.
std::string HubRouter::holder_name(const Hub& hub, CalcKey key, const Claim& claim) const {
  if (claim.holder) return quoted(claim.holder->localname);
  std::string endpoint, node;
  if (cluster_ && cluster_->id_elsewhere(hub.name, key, &endpoint, &node)) return quoted(endpoint);
  return "another node";
}

// Decides whether c may send this message under the sender ID it carries, and counts the drop if
// not. An ID that c is waiting for is moved back to it here, so a frame alone is enough to reclaim
// a calculator, without a new announcement.
bool HubRouter::sender_checked(Connection& c, const HubMessageView& msg) {
  std::string err;
  if (!frame_is_well_formed(msg, &err)) {
    drop(c, DROP_MALFORMED_FRAME, &stats_.dropped_malformed_frame);
    if (verbose_) sink_->log("dropped " + err + " from " + who(c));
    return false;
  }
  // Read only after the message has been found well formed.
  CalcKey sender = frame_sender(msg);
  auto s = c.hub->claims.find(sender);
  if (s != c.hub->claims.end() && s->second.holder == &c) return true;
  // A connection can send only for IDs it has announced itself; otherwise it could draw another's
  // calculator to itself with a single frame.
  if (s == c.hub->claims.end() || !claims(*c.hub, c, sender)) {
    drop(c, DROP_SPOOFED_SENDER, &stats_.dropped_spoofed_sender);
    if (verbose_)
      sink_->log("dropped " + type_text(msg.type()) + " from " + who(c) + ": sender " +
                 calcid_text(sender) + " was not announced there");
    return false;
  }
  // The calculator speaks through this bridge again: it is here.
  if (move(c, sender, s->second)) return true;
  // The ID stays with its holder, and the message is dropped rather than sent on from a place
  // where replies would not arrive.
  drop(c, DROP_MOVE_LIMIT, &stats_.dropped_move_limit);
  if (verbose_)
    sink_->log("dropped " + type_text(msg.type()) + " from " + who(c) + ": sender " +
               calcid_text(sender) + " moves too often");
  return false;
}

// Sends a frame to the one connection that holds the recipient ID. Without a holder here the
// cluster gets the chance to forward it, and only if that fails is the recipient unknown.
void HubRouter::route_frame(Connection& c, const HubMessageView& msg) {
  if (!sender_checked(c, msg)) return;
  CalcKey recipient = frame_recipient(msg);
  auto r = c.hub->claims.find(recipient);
  if (r == c.hub->claims.end() || !r->second.holder) {
    if (cluster_ && cluster_->forward_frame(c.hub->name, recipient, frame_sender(msg), c.id,
                                            c.localname, msg)) {
      // Counted as routed but not as a delivery, since no connection of this node received it.
      ++stats_.frames_routed;
      ++c.counters.frames_in;
      if (verbose_)
        sink_->log("frame " + endpoint_name(c) +
                   " -> another node: " + calcid_text(frame_sender(msg)) + " to " +
                   calcid_text(recipient) + ", " + std::to_string(msg.size) + " bytes");
      return;
    }
    drop(c, DROP_UNKNOWN_RECIPIENT, &stats_.dropped_unknown_recipient);
    if (verbose_)
      sink_->log("dropped frame from " + who(c) + ": no endpoint holds " + calcid_text(recipient));
    return;
  }
  Connection& to = *r->second.holder;
  // Not sent back to the bridge it came from. This also ensures that dropping a slow receiver
  // below cannot destroy the sender.
  if (&to == &c) {
    drop(c, DROP_OWN_RECIPIENT, &stats_.dropped_own_recipient);
    if (verbose_)
      sink_->log("dropped frame from " + who(c) + ": " + calcid_text(recipient) +
                 " is on the sending bridge");
    return;
  }
  ++stats_.frames_routed;
  if (verbose_)
    sink_->log("frame " + endpoint_name(c) + " -> " + quoted(to.localname) + ": " +
               calcid_text(frame_sender(msg)) + " to " + calcid_text(recipient) + ", " +
               std::to_string(msg.size) + " bytes");
  ++c.counters.frames_in;
  if (sink_->deliver(to.id, msg.bytes, msg.size)) {
    ++stats_.deliveries;
    ++to.counters.frames_out;
    to.counters.bytes_out += msg.size;
    stats_.bytes_sent += msg.size;
  } else {
    // Destroys the receiver, so nothing may use to or r after this.
    drop_slow(to);
  }
}

void HubRouter::route_broadcast(Connection& c, const HubMessageView& msg) {
  if (!sender_checked(c, msg)) return;
  Hub& hub = *c.hub;
  ++stats_.broadcasts_routed;
  if (verbose_)
    sink_->log("broadcast " + endpoint_name(c) + ": from " + calcid_text(frame_sender(msg)) +
               " to " + std::to_string(hub.members.size() - 1) + " endpoints, " +
               std::to_string(msg.size) + " bytes");
  ++c.counters.broadcasts_in;
  // May drop slow members and so shorten the list, but c is left out and stays a member. The hub
  // therefore still exists for the cluster call that follows.
  broadcast_to(hub, &c, msg);
  if (cluster_) cluster_->forward_broadcast(hub.name, frame_sender(msg), c.id, c.localname, msg);
}

// Delivers a frame from another node. True means that a holder was found here, even if it was too
// slow and has been dropped. A frame without a holder here is not forwarded again, so it cannot
// circle between nodes.
bool HubRouter::remote_frame(const std::string& hubname, CalcKey recipient,
                             const HubMessageView& msg) {
  auto h = hubs_.find(hubname);
  if (h == hubs_.end()) return false;
  auto r = h->second.claims.find(recipient);
  if (r == h->second.claims.end() || !r->second.holder) return false;
  Connection& to = *r->second.holder;
  if (verbose_)
    sink_->log("frame from another node -> " + quoted(to.localname) + ": " +
               calcid_text(frame_sender(msg)) + " to " + calcid_text(recipient) + ", " +
               std::to_string(msg.size) + " bytes");
  // The counter is touched only on success, because deliver() destroys the receiver when it fails.
  if (deliver(to, msg)) ++to.counters.frames_out;
  return true;
}

// No connection here is the sender, so none is left out.
void HubRouter::remote_broadcast(const std::string& hubname, const HubMessageView& msg) {
  auto h = hubs_.find(hubname);
  if (h != hubs_.end()) broadcast_to(h->second, nullptr, msg);
}

void HubRouter::broadcast_to(Hub& hub, const Connection* except, const HubMessageView& msg) {
  // Nobody leaves the member list while it is walked; those who cannot
  // keep up are dropped afterwards.
  for (Connection* m : hub.members) {
    if (m == except) continue;
    if (sink_->deliver(m->id, msg.bytes, msg.size)) {
      ++stats_.deliveries;
      ++m->counters.broadcasts_out;
      m->counters.bytes_out += msg.size;
      stats_.bytes_sent += msg.size;
    } else {
      overflowed_.push_back(m);
    }
  }
  // Each drop may reorder the members, and the last one erases the hub, so hub must not be used
  // from here on.
  for (Connection* m : overflowed_) drop_slow(*m);
  overflowed_.clear();
}

// On false the receiver has been dropped and no longer exists. On success the totals and bytes are
// counted; whether it was a frame or a broadcast is for the caller to count.
bool HubRouter::deliver(Connection& to, const HubMessageView& msg) {
  if (!sink_->deliver(to.id, msg.bytes, msg.size)) {
    drop_slow(to);
    return false;
  }
  ++stats_.deliveries;
  to.counters.bytes_out += msg.size;
  stats_.bytes_sent += msg.size;
  return true;
}

// Another node's endpoint has taken an ID held here. The connection id must match the holder, so
// that news about an earlier holder does not take the ID from the present one.
void HubRouter::remote_took_id(const std::string& hubname, CalcKey id, ConnId conn,
                               const std::string& endpoint, const std::string& node) {
  auto h = hubs_.find(hubname);
  if (h == hubs_.end()) return;
  Hub& hub = h->second;
  auto k = hub.claims.find(id);
  if (k == hub.claims.end() || !k->second.holder || k->second.holder->id != conn) return;
  // As a move here: the old endpoint may take it back with a frame from it,
  // and the move counts against the limit here too, so that a tug of war
  // across nodes stops at the rate it stops at on one hub.
  Connection& old = *k->second.holder;
  // Being on the waiting list is what allows a claim without a holder; consistent() checks that
  // one of the two is there.
  hub.earlier[id].push_back(&old);
  k->second.holder = nullptr;
  count_move(k->second);
  ++stats_.id_moves;
  if (observer_) observer_->id_taken(EndpointView(&old), id, endpoint, node);
  sink_->log("calculator " + calcid_text(id) + " in hub " + quoted(hub.name) + " moved from " +
             quoted(old.localname) + " to " + quoted(endpoint) +
             (verbose_ ? " on node " + quoted(node) : ""));
}

// Tells whether the connection holds the ID or waits for it. *holds is written only if the hub has
// a claim for the ID, so the caller sets it to false beforehand.
bool HubRouter::claims_id(const std::string& hubname, CalcKey id, ConnId conn, bool* holds) const {
  auto h = hubs_.find(hubname);
  if (h == hubs_.end()) return false;
  const Hub& hub = h->second;
  auto k = hub.claims.find(id);
  if (k == hub.claims.end()) return false;
  *holds = k->second.holder && k->second.holder->id == conn;
  if (*holds) return true;
  auto e = hub.earlier.find(id);
  return e != hub.earlier.end() && std::any_of(e->second.begin(), e->second.end(),
                                               [&](const Connection* w) { return w->id == conn; });
}

// Gives an ID back to a connection that waits for it. False means that it no longer claims the ID,
// and nothing is changed; true is also the answer if it holds it already, so a repeat does no
// harm.
bool HubRouter::remote_returned_id(const std::string& hubname, CalcKey id, ConnId conn) {
  bool holds = false;
  if (!claims_id(hubname, id, conn, &holds)) return false;
  if (holds) return true;
  // These lookups need no check: claims_id() has just found the hub, the claim and this connection
  // on the waiting list.
  Hub& hub = hubs_.find(hubname)->second;
  Claim& claim = hub.claims.find(id)->second;
  std::vector<Connection*>& waiting = hub.earlier.find(id)->second;
  auto w = std::find_if(waiting.begin(), waiting.end(),
                        [&](const Connection* x) { return x->id == conn; });
  // Taken before the erase, which invalidates w. With A, B waiting and C holding, a return to A
  // leaves B, C waiting.
  Connection& back = **w;
  waiting.erase(w);
  ConnId from = 0;
  if (claim.holder) {  // one here took it meanwhile; it gives way as in a move
    from = claim.holder->id;
    waiting.push_back(claim.holder);
  }
  if (waiting.empty()) hub.earlier.erase(id);
  // The entry that says so is in the directory already: nothing to claim.
  claim.holder = &back;
  ++stats_.id_returns;
  if (observer_) observer_->id_held(EndpointView(&back), id, from);
  sink_->log("calculator " + calcid_text(id) + " in hub " + quoted(hub.name) + " returns to " +
             quoted(back.localname));
  return true;
}

// Ends the endpoint that a join on another node has replaced. If the name has meanwhile gone to a
// newer connection here, the id differs and that one stays.
void HubRouter::remote_took_endpoint(const std::string& hubname, const std::string& endpoint,
                                     ConnId conn, const std::string& node) {
  auto h = hubs_.find(hubname);
  if (h == hubs_.end()) return;
  auto e = h->second.endpoints.find(endpoint);
  if (e == h->second.endpoints.end() || e->second->id != conn) return;
  Connection& old = *e->second;
  sink_->log("leave " + who(old) + ": replaced by a new join on node " + quoted(node));
  ++stats_.leaves;
  ++stats_.replaced;
  release(old);
  forget(old, true);
}

// Closes a connection for good, joined or not. c is destroyed on return, so callers must leave at
// once. The log line comes first, while who() can still name the endpoint.
void HubRouter::refuse(Connection& c, const std::string& why, LogLimiter* limiter) {
  if (limiter)
    log_limited(*limiter, "refused " + who(c) + ": " + why);
  else
    sink_->warn("refused " + who(c) + ": " + why);
  ++stats_.refused;
  if (c.hub) {
    ++stats_.leaves;
    release(c);
  }
  forget(c, true);
}

// Only for a joined connection, as release() needs its hub, and not while that hub's members are
// being walked.
void HubRouter::drop_slow(Connection& c) {
  sink_->warn("leave " + who(c) + ": outbound queue full, reader too slow");
  ++stats_.leaves;
  ++stats_.slow_consumers;
  release(c);
  forget(c, true);
}

// Lets LINES_PER_SECOND lines through in each window and counts the rest. The number left out is
// added to the next line that gets through on the same limiter: after 5, it ends in "(5 more like
// it left out before)".
void HubRouter::log_limited(LogLimiter& limiter, const std::string& line) {
  uint32_t now = sink_->now_ms();
  if (now - limiter.window_ms >= 1000) {
    limiter.window_ms = now;
    limiter.lines = 0;
  }
  if (limiter.lines >= LogLimiter::LINES_PER_SECOND) {
    ++limiter.suppressed;
    return;
  }
  ++limiter.lines;
  std::string more;
  if (limiter.suppressed)
    more = " (" + std::to_string(limiter.suppressed) + " more like it left out before)";
  sink_->warn(line + more);
  limiter.suppressed = 0;
}

// Counts one discarded message twice, in the router's total and by cause for the connection, which
// stays open.
void HubRouter::drop(Connection& c, DropCause cause, uint64_t* total) {
  ++*total;
  ++c.counters.dropped[cause];
}

// Takes a joined connection out of its hub and settles its IDs. It stays in conns_ without a hub,
// for forget() to remove. Observer and cluster are told first, while its name and IDs are still in
// place.
void HubRouter::release(Connection& c) {
  if (observer_) observer_->endpoint_left(EndpointView(&c));
  Hub& hub = *c.hub;
  if (cluster_) cluster_->left(hub.name, c.localname, c.id, c.ids);
  // If c was only waiting for an ID, it leaves the list, which must exist then. If it held the ID
  // and nobody waits, the claim goes too. Otherwise the ID passes to the last in the list, or is
  // left without a holder for the cluster to decide.
  for (CalcKey key : c.ids) {
    auto e = hub.earlier.find(key);
    auto h = hub.claims.find(key);
    if (h->second.holder != &c) {
      erase_one(e->second, &c);
    } else if (e == hub.earlier.end()) {
      hub.claims.erase(h);
      continue;
    } else if (cluster_ && cluster_->decides_returns()) {
      // Which earlier holder it returns to is the cluster's to say: the
      // most recent one may be on another node.
      h->second.holder = nullptr;
    } else {
      // Back to the bridge it was at before, which may be where it is.
      Connection& back = *e->second.back();
      e->second.pop_back();
      hold(hub, key, h->second, back);
      ++stats_.id_returns;
      if (observer_) observer_->id_held(EndpointView(&back), key, c.id);
      sink_->log("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " returns to " +
                 quoted(back.localname));
    }
    // A list with entries left stays, and its claim with it. When the last waiting connection has
    // just taken the ID, the empty list goes but the claim stays, since it has a holder.
    if (!e->second.empty()) continue;
    hub.earlier.erase(e);
    // Held on another node, and nobody here claims it any more.
    if (!h->second.holder) hub.claims.erase(h);
  }
  claims_total_ -= c.ids.size();
  c.ids.clear();
  c.ids.shrink_to_fit();
  shrink(hub.claims);
  shrink(hub.earlier);
  // The last member fills the gap: taking B out of A, B, C, D leaves A, D, C, with D's index now
  // 1. If c is the last one itself, it is merely popped. The order of members is thus not the
  // order of joining.
  Connection* last = hub.members.back();
  hub.members[c.member_index] = last;
  last->member_index = c.member_index;
  hub.members.pop_back();
  hub.endpoints.erase(c.localname);
  c.hub = nullptr;
  // Destroys the hub that the reference stands for, so this comes last.
  if (hub.members.empty()) hubs_.erase(hub.name);
}

// Destroys the connection; a joined one must have gone through release() first, or its hub would
// keep a dangling pointer. The id is copied because c is gone after the erase. The sink is told
// last, when the tables are in order again, so a disconnected() that follows for this id finds
// nothing.
void HubRouter::forget(Connection& c, bool close) {
  ConnId id = c.id;
  auto a = per_address_.find(c.address);
  if (--a->second == 0) per_address_.erase(a);
  conns_.erase(id);
  shrink(conns_);
  shrink(per_address_);
  if (close) sink_->close(id);
}

// Needs a joined connection; who() works for both kinds.
std::string HubRouter::endpoint_name(const Connection& c) const {
  return quoted(c.hub->name) + "/" + quoted(c.localname);
}

std::string HubRouter::who(const Connection& c) const {
  return c.hub ? endpoint_name(c) + " from " + c.peer : c.peer;
}

// Checks the tables against each other without changing them, and stops at the first rule broken.
// The comma in the returns first stores the message in *err and then yields false.
bool HubRouter::consistent(std::string* err) const {
  size_t held = 0;
  for (const auto& e : conns_) {
    const Connection& c = e.second;
    if (c.id != e.first) return *err = "connection filed under another id", false;
    if (!c.hub) {
      if (!c.ids.empty()) return *err = "unjoined connection holds IDs", false;
      continue;
    }
    auto h = hubs_.find(c.hub->name);
    if (h == hubs_.end() || &h->second != c.hub)
      return *err = "connection in a hub that is not kept", false;
    auto ep = c.hub->endpoints.find(c.localname);
    if (ep == c.hub->endpoints.end() || ep->second != &c)
      return *err = "endpoint name not held by its connection", false;
    if (c.member_index >= c.hub->members.size() || c.hub->members[c.member_index] != &c)
      return *err = "member index out of step", false;
    if (c.ids.size() > MAX_IDS_PER_ENDPOINT) return *err = "ID limit exceeded", false;
    for (CalcKey key : c.ids) {
      auto k = c.hub->claims.find(key);
      if (k == c.hub->claims.end()) return *err = "connection lists an ID nobody holds", false;
      if (k->second.holder != &c && !claims(*c.hub, c, key))
        return *err = "connection lists an ID it does not claim", false;
    }
    held += c.ids.size();
  }
  // The IDs listed by connections, held and waited for alike, must add up to the running total
  // that the cap is tested against.
  if (held != claims_total_) return *err = "ID count out of step", false;
  size_t per_address = 0;
  for (const auto& a : per_address_) {
    if (a.second == 0) return *err = "address without connections kept", false;
    per_address += a.second;
  }
  if (per_address != conns_.size()) return *err = "connections per address out of step", false;
  size_t holders = 0;
  for (const auto& h : hubs_) {
    const Hub& hub = h.second;
    if (hub.members.empty()) return *err = "empty hub kept", false;
    if (hub.members.size() != hub.endpoints.size())
      return *err = "members and endpoints disagree", false;
    for (const Connection* m : hub.members) {
      auto c = conns_.find(m->id);
      if (c == conns_.end() || &c->second != m) return *err = "member is not a connection", false;
    }
    for (const auto& k : hub.claims) {
      if (k.second.holder)
        ++holders;
      else if (!hub.earlier.count(k.first))
        return *err = "claim without holder nor claimant", false;
    }
    for (const auto& e : hub.earlier) {
      auto k = hub.claims.find(e.first);
      if (e.second.empty() || k == hub.claims.end()) return *err = "stray earlier holders", false;
      for (const Connection* w : e.second) {
        if (w == k->second.holder) return *err = "holder listed as earlier holder", false;
        if (w->hub != &hub || std::count(e.second.begin(), e.second.end(), w) != 1)
          return *err = "earlier holder not in the hub or listed twice", false;
      }
      holders += e.second.size();
    }
  }
  // Counts the same claims from the hubs' side. An ID held by A with B waiting is in the ids of
  // both, which makes 2, and gives one holder and one list entry here, also 2. A surplus means
  // that a hub names a connection that does not list the ID.
  if (holders != held) return *err = "an ID is held by no listed connection", false;
  return true;
}

}  // namespace veskhub
