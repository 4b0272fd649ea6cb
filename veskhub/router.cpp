#include "router.h"

#include <algorithm>

#include "logtext.h"

namespace veskhub {

HubRouter::HubRouter(RouterSink* sink, bool verbose) : sink_(sink), verbose_(verbose) {}

void HubRouter::connected(ConnId id, const std::string& peer) {
  Connection& c = conns_[id];
  c.id = id;
  c.peer = peer;
  if (verbose_) sink_->log("connection from " + peer);
}

void HubRouter::received(ConnId id, const uint8_t* data, size_t size) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Connection& c = it->second;
  for (;;) {
    HubMessageView msg;
    switch (c.reassembler.next(&data, &size, &msg)) {
      case Reassembler::Status::NeedMore: return;
      case Reassembler::Status::Oversized:
        ++stats_.oversized;
        refuse(c, "message length " + std::to_string(c.reassembler.oversized_length()) + " above " +
                      std::to_string(MAX_INBOUND_LENGTH));
        return;
      case Reassembler::Status::Message:
        if (!handle(c, msg)) return;
        break;
    }
  }
}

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

void HubRouter::refuse_unjoined(ConnId id, const std::string& why) {
  auto it = conns_.find(id);
  if (it != conns_.end() && !it->second.hub) refuse(it->second, why);
}

size_t HubRouter::endpoint_count() const {
  size_t n = 0;
  for (const auto& h : hubs_) n += h.second.members.size();
  return n;
}

bool HubRouter::handle(Connection& c, const HubMessageView& msg) {
  ++stats_.messages;
  if (!c.hub) {
    if (msg.type() != HUB_JOIN) {
      refuse(c, "first message is not a join (type " + type_text(msg.type()) + ")");
      return false;
    }
    return join(c, msg);
  }
  switch (msg.type()) {
    case HUB_JOIN: refuse(c, "second join"); return false;
    case HUB_CALCID: announce(c, msg); break;
    case HUB_FRAME: route_frame(c, msg); break;
    case HUB_BROADCAST: route_broadcast(c, msg); break;
    default:
      ++stats_.dropped_unknown_type;
      if (verbose_)
        sink_->log("dropped message of type " + type_text(msg.type()) + " from " + who(c));
      break;
  }
  return true;
}

bool HubRouter::join(Connection& c, const HubMessageView& msg) {
  JoinRequest req;
  std::string err;
  if (!parse_join(msg, &req, &err)) {
    refuse(c, err);
    return false;
  }

  // A bridge that restarts joins again before the hub has noticed that its
  // old connection is dead; the newer connection wins at once. The old one
  // goes first, since that may empty and remove its hub.
  std::string replaced_peer;
  auto hit = hubs_.find(req.hubname);
  if (hit != hubs_.end()) {
    auto e = hit->second.endpoints.find(req.localname);
    if (e != hit->second.endpoints.end()) {
      Connection& old = *e->second;
      replaced_peer = old.peer;
      sink_->log("leave " + who(old) + ": replaced by a new join from " + c.peer);
      ++stats_.leaves;
      ++stats_.replaced;
      release(old);
      forget(old, true);
    }
  }

  auto h = hubs_.try_emplace(req.hubname);
  Hub& hub = h.first->second;
  if (h.second) hub.name = req.hubname;
  c.hub = &hub;
  c.localname = std::move(req.localname);
  c.member_index = hub.members.size();
  hub.members.push_back(&c);
  hub.endpoints[c.localname] = &c;
  ++stats_.joins;
  sink_->log("join " + who(c) + (replaced_peer.empty() ? "" : ", replacing " + replaced_peer));
  return true;
}

void HubRouter::announce(Connection& c, const HubMessageView& msg) {
  CalcKey key;
  std::string err;
  if (!parse_calcid(msg, &key, &err)) {
    ++stats_.dropped_malformed_calcid;
    if (verbose_) sink_->log("dropped " + err + " from " + who(c));
    return;
  }
  Hub& hub = *c.hub;
  auto h = hub.holders.try_emplace(key, &c);
  if (!h.second && h.first->second == &c) {
    ++stats_.announcements;  // a repeat changes nothing
    return;
  }
  if (c.ids.size() >= MAX_IDS_PER_ENDPOINT) {
    if (h.second) hub.holders.erase(h.first);
    ++stats_.dropped_id_limit;
    if (verbose_)
      sink_->log("dropped calculator " + calcid_text(key) + " from " + who(c) + ": it holds " +
                 std::to_string(c.ids.size()) + " IDs already");
    return;
  }
  if (h.second) {
    if (verbose_)
      sink_->log("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " at " +
                 quoted(c.localname));
  } else {
    // The calculator was plugged into another bridge: it is reachable only
    // there from now on, and its old endpoint may no longer speak for it.
    Connection& old = *h.first->second;
    auto pos = std::find(old.ids.begin(), old.ids.end(), key);
    *pos = old.ids.back();
    old.ids.pop_back();
    h.first->second = &c;
    ++stats_.id_moves;
    sink_->log("calculator " + calcid_text(key) + " in hub " + quoted(hub.name) + " moved from " +
               quoted(old.localname) + " to " + quoted(c.localname));
  }
  c.ids.push_back(key);
  ++stats_.announcements;
}

bool HubRouter::sender_checked(Connection& c, const HubMessageView& msg) {
  std::string err;
  if (!frame_is_well_formed(msg, &err)) {
    ++stats_.dropped_malformed_frame;
    if (verbose_) sink_->log("dropped " + err + " from " + who(c));
    return false;
  }
  CalcKey sender = frame_sender(msg);
  auto s = c.hub->holders.find(sender);
  if (s == c.hub->holders.end() || s->second != &c) {
    ++stats_.dropped_spoofed_sender;
    if (verbose_)
      sink_->log("dropped " + type_text(msg.type()) + " from " + who(c) + ": sender " +
                 calcid_text(sender) + " was not announced there");
    return false;
  }
  return true;
}

void HubRouter::route_frame(Connection& c, const HubMessageView& msg) {
  if (!sender_checked(c, msg)) return;
  CalcKey recipient = frame_recipient(msg);
  auto r = c.hub->holders.find(recipient);
  if (r == c.hub->holders.end()) {
    ++stats_.dropped_unknown_recipient;
    if (verbose_)
      sink_->log("dropped frame from " + who(c) + ": no endpoint holds " + calcid_text(recipient));
    return;
  }
  Connection& to = *r->second;
  if (&to == &c) {
    ++stats_.dropped_own_recipient;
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
  if (sink_->deliver(to.id, msg.bytes, msg.size))
    ++stats_.deliveries;
  else
    drop_slow(to);
}

void HubRouter::route_broadcast(Connection& c, const HubMessageView& msg) {
  if (!sender_checked(c, msg)) return;
  Hub& hub = *c.hub;
  ++stats_.broadcasts_routed;
  if (verbose_)
    sink_->log("broadcast " + endpoint_name(c) + ": from " + calcid_text(frame_sender(msg)) +
               " to " + std::to_string(hub.members.size() - 1) + " endpoints, " +
               std::to_string(msg.size) + " bytes");
  // Nobody leaves the member list while it is walked; those who cannot
  // keep up are dropped afterwards.
  for (Connection* m : hub.members) {
    if (m == &c) continue;
    if (sink_->deliver(m->id, msg.bytes, msg.size))
      ++stats_.deliveries;
    else
      overflowed_.push_back(m);
  }
  for (Connection* m : overflowed_) drop_slow(*m);
  overflowed_.clear();
}

void HubRouter::refuse(Connection& c, const std::string& why) {
  sink_->warn("refused " + who(c) + ": " + why);
  ++stats_.refused;
  if (c.hub) {
    ++stats_.leaves;
    release(c);
  }
  forget(c, true);
}

void HubRouter::drop_slow(Connection& c) {
  sink_->warn("leave " + who(c) + ": outbound queue full, reader too slow");
  ++stats_.leaves;
  ++stats_.slow_consumers;
  release(c);
  forget(c, true);
}

void HubRouter::release(Connection& c) {
  Hub& hub = *c.hub;
  for (CalcKey key : c.ids) hub.holders.erase(key);
  c.ids.clear();
  Connection* last = hub.members.back();
  hub.members[c.member_index] = last;
  last->member_index = c.member_index;
  hub.members.pop_back();
  hub.endpoints.erase(c.localname);
  c.hub = nullptr;
  if (hub.members.empty()) hubs_.erase(hub.name);
}

void HubRouter::forget(Connection& c, bool close) {
  ConnId id = c.id;
  conns_.erase(id);
  if (close) sink_->close(id);
}

std::string HubRouter::endpoint_name(const Connection& c) const {
  return quoted(c.hub->name) + "/" + quoted(c.localname);
}

std::string HubRouter::who(const Connection& c) const {
  return c.hub ? endpoint_name(c) + " from " + c.peer : c.peer;
}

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
      auto k = c.hub->holders.find(key);
      if (k == c.hub->holders.end() || k->second != &c)
        return *err = "connection lists an ID held elsewhere", false;
    }
    held += c.ids.size();
  }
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
    holders += hub.holders.size();
  }
  if (holders != held) return *err = "an ID is held by no listed connection", false;
  return true;
}

}  // namespace veskhub
