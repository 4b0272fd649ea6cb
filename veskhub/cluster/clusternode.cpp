#include "clusternode.h"

#include <algorithm>

#include "logtext.h"

namespace veskhub {
namespace cluster {

namespace {

/// What the bucket's writes are for, told apart when they are answered.
enum WriteTag : uint64_t { CLAIM = 1, RELEASE = 2, CLEANUP = 3, RETURN = 4 };

/// Clears of a silent node's entries handed to the store at a time.
constexpr size_t CLEANUP_BATCH = 64;

/// A node's name on the heartbeat; longer ones are cut.
constexpr size_t MAX_NODE_NAME = 64;

ClusterDirectory::Clock::time_point now() { return ClusterDirectory::Clock::now(); }

/// Every counter of a node, in the order of its log line.
struct CounterRow {
  uint64_t ClusterStats::*field;
  const char* name;   // in the status document and the metrics
  const char* words;  // in the log line
  const char* help;   // in the metrics
};
const CounterRow COUNTERS[] = {
    {&ClusterStats::frames_forwarded, "frames_forwarded", "frames forwarded",
     "Frames published to the node that holds their recipient."},
    {&ClusterStats::broadcasts_forwarded, "broadcasts_forwarded", "broadcasts forwarded",
     "Broadcasts published to the other nodes."},
    {&ClusterStats::frames_received, "frames_received", "frames received",
     "Frames from other nodes delivered here."},
    {&ClusterStats::broadcasts_received, "broadcasts_received", "broadcasts received",
     "Broadcasts from other nodes delivered here."},
    {&ClusterStats::lost_in_transit, "lost_in_transit", "lost on the way",
     "Messages another node sent here that never arrived."},
    {&ClusterStats::dropped_stale, "dropped_stale", "dropped stale",
     "Frames from other nodes for a recipient nobody here holds any more."},
    {&ClusterStats::dropped_malformed, "dropped_malformed", "dropped malformed",
     "Messages from the NATS servers that no node sends."},
    {&ClusterStats::publish_failures, "publish_failures", "publishes refused",
     "Publishes the NATS client refused: lost."},
    {&ClusterStats::disconnects, "disconnects", "disconnects",
     "Connections to a NATS server lost."},
    {&ClusterStats::ids_taken, "ids_taken", "IDs taken",
     "Calculator IDs of endpoints here taken by an endpoint on another node."},
    {&ClusterStats::endpoints_taken, "endpoints_taken", "endpoints taken",
     "Endpoints here replaced by a join on another node."},
    {&ClusterStats::entries_cleared, "entries_cleared", "entries of silent nodes cleared",
     "Directory entries of nodes gone silent that this node cleared."},
    {&ClusterStats::entries_restored, "entries_restored", "entries restored",
     "Directory entries of this node written again after another node cleared them."},
};

}  // namespace

std::string describe_cluster_stats(const ClusterStats& s) {
  std::string line = "cluster stats:";
  for (const CounterRow& c : COUNTERS)
    line += std::string(&c == COUNTERS ? " " : ", ") + c.words + " " + std::to_string(s.*c.field);
  return line;
}

std::vector<ClusterCounter> cluster_counters(const ClusterStats& s) {
  std::vector<ClusterCounter> out;
  for (const CounterRow& c : COUNTERS) out.push_back({c.name, c.help, s.*c.field});
  return out;
}

ClusterNode::ClusterNode(asio::io_context& io, NatsConnection& nats, Config config,
                         ClusterPort* port)
    : io_(io), nats_(nats), config_(std::move(config)), port_(port), dir_(config_.node_id),
      heartbeat_(io) {
  sending_.node = config_.node_id;
  steady_since_ = last_beat_ = now();
  std::string err;
  frames_ = nats_.subscribe(
      node_wildcard(config_.node_id), [this](NatsMessage& m) { on_frame(m); }, &err);
  if (!frames_) port_->log("cluster: cannot subscribe to this node's frames: " + err);
  heartbeats_ = nats_.subscribe(
      HEARTBEAT_SUBJECT, [this](NatsMessage& m) { on_heartbeat(m); }, &err);
  if (!heartbeats_) port_->log("cluster: cannot subscribe to heartbeats: " + err);

  DirectoryStore::Config store;
  store.bucket = config_.bucket;
  store.replicas = std::min(3, nats_.server_count());
  DirectoryStore::Handlers h;
  h.entry = [this](StoreEntry& e) { on_entry(e); };
  h.written = [this](StoreWrite& w) { on_written(w); };
  h.state = [this](StoreState& s) { on_state(s); };
  dir_.set_capacity(port_->directory_capacity());
  port_->log("cluster: node " + config_.node_id + " " + quoted(config_.name) + ", directory " +
             quoted(store.bucket) + " with " + std::to_string(store.replicas) + " replicas");
  store_ = std::make_unique<DirectoryStore>(io_, nats_.handle(), store, std::move(h));
  beat();
}

ClusterNode::~ClusterNode() { store_.reset(); }

void ClusterNode::endpoint_joined(const std::string& hub, const std::string& endpoint,
                                  uint64_t conn, const std::string& address) {
  claim(endpoint_key(hub, endpoint), Holder{config_.node_id, endpoint, conn, address, 0});
  HubInterest& interest = hubs_[hub];
  if (interest.token.empty()) interest.token = name_token(hub);
  tokens_[conn] = {interest.token, name_token(endpoint)};
  if (interest.endpoints++ > 0) return;
  std::string err;
  interest.broadcasts = nats_.subscribe(
      broadcast_wildcard(hub), [this](NatsMessage& m) { on_frame(m); }, &err);
  if (!interest.broadcasts)
    port_->log("cluster: cannot subscribe to broadcasts of hub " + quoted(hub) + ": " + err);
}

void ClusterNode::endpoint_left(const std::string& hub, const std::string& endpoint, uint64_t conn,
                                const std::vector<CalcKey>& ids) {
  release(endpoint_key(hub, endpoint), conn);
  for (CalcKey id : ids) release(id_key(hub, id), conn);
  tokens_.erase(conn);
  auto it = hubs_.find(hub);
  if (it != hubs_.end() && --it->second.endpoints <= 0) hubs_.erase(it);
}

void ClusterNode::id_claimed(const std::string& hub, CalcKey id, const std::string& endpoint,
                             uint64_t conn) {
  claim(id_key(hub, id), Holder{config_.node_id, endpoint, conn, "", 0});
}

void ClusterNode::claim(const std::string& key, const Holder& holder) {
  held_[key] = holder;
  dir_.claim(key, holder);
  release_after_ack_.erase(key);
  store_->put(key, holder_value(holder), dir_.revision_of(key), CLAIM);
}

void ClusterNode::release(const std::string& key, uint64_t conn) {
  auto mine = held_.find(key);
  if (mine != held_.end() && mine->second.conn == conn) held_.erase(mine);
  bool pending = false;
  const Holder* h = dir_.own_claim(key, &pending);
  if (!h || h->conn != conn) return;  // held elsewhere since, or by a newer connection
  // Only the entry this node wrote is cleared: a compare and swap on its
  // revision, so that a claim made meanwhile elsewhere stands.
  if (pending)
    release_after_ack_[key] = conn;
  else
    store_->update(key, "", h->revision, RELEASE);
}

const Holder* ClusterNode::remote_id_holder(const std::string& hub, CalcKey id) const {
  const Holder* h = dir_.id_holder(hub, id, now());
  return h && h->node != config_.node_id ? h : nullptr;
}

const Holder* ClusterNode::remote_endpoint_holder(const std::string& hub,
                                                  const std::string& endpoint) const {
  const Holder* h = dir_.endpoint_holder(hub, endpoint, now());
  return h && h->node != config_.node_id ? h : nullptr;
}

std::string ClusterNode::node_name(const std::string& node) const {
  for (const auto& n : dir_.nodes(now()))
    if (n.id == node) return n.name;
  return "";
}

void ClusterNode::send(const std::string* node, const std::string& hub, CalcKey sender,
                       uint64_t conn, const std::string& endpoint, uint64_t seq,
                       const HubMessageView& msg) {
  auto t = tokens_.find(conn);
  const Tokens* tokens = &other_;
  if (t != tokens_.end()) {
    tokens = &t->second;
  } else {
    other_.hub = name_token(hub);
    other_.endpoint = name_token(endpoint);
  }
  sending_.conn = conn;
  sending_.floor = dir_.claim_floor(hub, sender);
  sending_.seq = seq;
  write_frame_subject(&subject_, node, tokens->hub, sending_, tokens->endpoint);
  if (!nats_.publish(subject_, msg.bytes, msg.size)) ++stats_.publish_failures;
}

bool ClusterNode::forward_frame(const std::string& hub, CalcKey recipient, CalcKey sender,
                                uint64_t conn, const std::string& endpoint,
                                const HubMessageView& msg) {
  const Holder* h = remote_id_holder(hub, recipient);
  if (!h) return false;
  ++stats_.frames_forwarded;
  send(&h->node, hub, sender, conn, endpoint, ++frames_sent_[h->node], msg);
  return true;
}

void ClusterNode::forward_broadcast(const std::string& hub, CalcKey sender, uint64_t conn,
                                    const std::string& endpoint, const HubMessageView& msg) {
  ++stats_.broadcasts_forwarded;
  send(nullptr, hub, sender, conn, endpoint, ++hubs_[hub].sent, msg);
}

bool ClusterNode::message_ok(const NatsMessage& m, HubMessageView* view) {
  view->bytes = m.data.data();
  view->size = m.data.size();
  std::string err;
  return m.data.size() >= HUB_HEADER_SIZE && m.data.size() <= MAX_MESSAGE_SIZE &&
         view->length() + HUB_HEADER_SIZE == m.data.size() && frame_is_well_formed(*view, &err);
}

void ClusterNode::on_frame(NatsMessage& m) {
  FrameSubject& fs = received_;
  HubMessageView view;
  if (!parse_frame_subject(m.subject, &fs) || fs.origin.node == config_.node_id ||
      (!fs.broadcast && fs.node != config_.node_id) || !message_ok(m, &view) ||
      view.type() != (fs.broadcast ? HUB_BROADCAST : HUB_FRAME)) {
    ++stats_.dropped_malformed;
    return;
  }
  // The sender is at the origin node at least as of its floor: a reply
  // finds it even before this node's watcher has the sender's entry.
  DirectoryChange change;
  sender_.node = fs.origin.node;
  sender_.endpoint = fs.origin.endpoint;
  sender_.conn = fs.origin.conn;
  sender_.revision = fs.origin.floor;
  if (dir_.learn(fs.hub, frame_sender(view), sender_, now(), &change)) on_change(change);
  if (fs.broadcast) {
    auto interest = hubs_.find(fs.hub);
    if (interest != hubs_.end())
      check_sequence(&interest->second.received[fs.origin.node], fs.origin.seq, fs.origin.node);
  } else {
    check_sequence(&frames_received_[fs.origin.node], fs.origin.seq, fs.origin.node);
  }
  if (fs.broadcast) {
    ++stats_.broadcasts_received;
    port_->remote_broadcast(fs.hub, view);
  } else if (port_->remote_frame(fs.hub, frame_recipient(view), view)) {
    ++stats_.frames_received;
  } else {
    ++stats_.dropped_stale;
  }
}

void ClusterNode::check_sequence(uint64_t* last, uint64_t seq, const std::string& from) {
  // A number at or below the last one is a sender that started counting
  // again (its endpoints in the hub left and came back): a new baseline.
  if (*last != 0 && seq > *last + 1) {
    uint64_t lost = seq - *last - 1;
    stats_.lost_in_transit += lost;
    std::string name = node_name(from);
    port_->log("cluster: " + std::to_string(lost) + " messages from node " +
               quoted(name.empty() ? from : name) + " lost on the way (" +
               std::to_string(stats_.lost_in_transit) + " in all)");
  }
  *last = seq;
}

void ClusterNode::connection_event(const NatsEvent& e) {
  switch (e.kind) {
    case NatsEvent::Kind::Disconnected:
      connected_ = false;
      ++stats_.disconnects;
      port_->log("cluster: lost the NATS server, reconnecting; frames in flight may be lost");
      break;
    case NatsEvent::Kind::Reconnected:
      connected_ = true;
      steady_since_ = now();
      port_->log("cluster: reconnected to " + quoted(e.url) + " after " +
                 std::to_string(stats_.disconnects) + " disconnects, " +
                 std::to_string(stats_.publish_failures) + " publishes refused so far");
      break;
    case NatsEvent::Kind::Closed:
      connected_ = false;
      port_->log("cluster: NATS connection closed");
      break;
  }
}

void ClusterNode::on_heartbeat(NatsMessage& m) {
  std::string text(m.data.begin(), m.data.end());
  std::string id = text.substr(0, 8);
  if (!valid_node_id(id) || id == config_.node_id || (text.size() > 8 && text[8] != ' ')) return;
  bool known = false;
  for (const auto& n : dir_.nodes(now())) known = known || (n.id == id && n.heard);
  dir_.heard(id, text.size() > 9 ? text.substr(9, MAX_NODE_NAME) : "", now());
  // A node that has just started learns this one's name at once, not a
  // second later.
  if (!known) publish_heartbeat();
}

void ClusterNode::publish_heartbeat() {
  std::string text = config_.node_id + " " + config_.name.substr(0, MAX_NODE_NAME);
  nats_.publish(HEARTBEAT_SUBJECT, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void ClusterNode::beat() {
  auto t = now();
  // A loop that stalled (a machine suspended, a process stopped) saw
  // nothing of the others meanwhile: their silence is not theirs.
  if (t - last_beat_ > 3 * std::chrono::milliseconds(HEARTBEAT_MS)) steady_since_ = t;
  last_beat_ = t;
  publish_heartbeat();
  dir_.set_capacity(port_->directory_capacity());
  dir_.sweep();
  if (dir_.ignored() > ignored_logged_) {
    port_->log("cluster: directory copy full at " + std::to_string(dir_.entries()) +
               " entries: ignored " + std::to_string(dir_.ignored() - ignored_logged_) +
               " entries of other nodes (" + std::to_string(dir_.ignored()) + " in all)");
    ignored_logged_ = dir_.ignored();
  }
  for (const auto& n : dir_.nodes(now())) {
    std::string who = "node " + n.id + " " + quoted(n.name);
    // A node known so far only from an entry that names it is not up yet:
    // its heartbeat brings its name, and the line is written once.
    if (n.alive && n.heard && alive_.insert(n.id).second) port_->log("cluster: " + who + " is up");
    if (!n.alive && alive_.erase(n.id))
      port_->log("cluster: " + who + " silent for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                    ClusterDirectory::NODE_SILENCE)
                                    .count()) +
                 " s: its endpoints and IDs are not routed to any more");
  }
  start_cleanups();
  heartbeat_.expires_after(std::chrono::milliseconds(HEARTBEAT_MS));
  // A wait that has completed runs even after the timer is gone: the node
  // may be gone by then too.
  heartbeat_.async_wait([this, life = std::weak_ptr<int>(life_)](const error_code& ec) {
    if (!ec && !life.expired()) beat();
  });
}

void ClusterNode::on_entry(StoreEntry& e) {
  if (e.caught_up) {
    caught_up_ = true;
    return;
  }
  DirectoryChange change;
  if (dir_.apply(e.key, e.value, e.revision, e.deleted, now(), &change)) on_change(change);
}

void ClusterNode::on_written(StoreWrite& w) {
  if (w.tag == CLEANUP) return on_cleared(w);
  if (w.tag != CLAIM) return;  // a release that failed was overtaken: nothing to undo
  DirectoryChange change;
  if (w.superseded ? dir_.claim_lost(w.key, w.value, w.revision, now(), &change)
                   : !dir_.claimed(w.key, w.revision, &change))
    on_change(change);
  auto r = release_after_ack_.find(w.key);
  if (r == release_after_ack_.end()) return;
  bool pending = false;
  const Holder* h = dir_.own_claim(w.key, &pending);
  if (pending) return;
  if (h && h->conn == r->second) store_->update(w.key, "", h->revision, RELEASE);
  release_after_ack_.erase(r);
}

void ClusterNode::on_change(const DirectoryChange& change) {
  bool id = change.key.kind == DirectoryKey::Kind::Id;
  if (id && change.has && change.after.node == config_.node_id &&
      !(change.had && change.before == change.after))
    return id_given(change);
  // Otherwise only what this node's endpoints lose to another node is news
  // here (moves between its own endpoints are the router's), and an ID
  // that nobody holds any more, which may return to an earlier holder.
  if (!change.had) return;
  if (change.before.node != config_.node_id ||
      (change.has && change.after.node == config_.node_id)) {
    if (id && !change.has) id_released(change);
    return;
  }
  std::string key = id ? id_key(change.key.hub, change.key.id)
                       : endpoint_key(change.key.hub, change.key.endpoint);
  auto mine = held_.find(key);
  bool still_held = mine != held_.end() && mine->second.conn == change.before.conn;
  if (!change.has) {
    // Cleared by another node, which counted this one silent, or by
    // another node's release that overtook this node's claim (the
    // bucket's servers took its compare and swap over a revision that a
    // put still in flight had replaced): the connection that holds it is
    // still here.
    if (still_held)
      restore(key, mine->second);
    else if (id)
      id_released(change);
    return;
  }
  if (still_held) held_.erase(mine);
  std::string name = node_name(change.after.node);
  if (id) {
    ++stats_.ids_taken;
    port_->id_taken(change.key.hub, change.key.id, change.before.conn, change.after, name);
  } else {
    ++stats_.endpoints_taken;
    port_->endpoint_taken(change.key.hub, change.key.endpoint, change.before.conn, change.after,
                          name);
  }
}

void ClusterNode::restore(const std::string& key, const Holder& holder) {
  ++stats_.entries_restored;
  auto t = now();
  if (last_restore_ == ClusterDirectory::Clock::time_point{} ||
      t - last_restore_ > ClusterDirectory::NODE_SILENCE)
    port_->log(
        "cluster: another node cleared this node's directory entries that its connections "
        "still hold (it counted this node silent, or its release overtook a claim here): "
        "writing them again");
  last_restore_ = t;
  Holder h = holder;  // claim() writes held_ over
  claim(key, h);
}

void ClusterNode::start_cleanups() {
  auto t = now();
  auto rows = dir_.nodes(t);
  for (const auto& n : rows)
    if (n.alive) cleared_nodes_.erase(n.id);
  if (!connected_ || !available_ || !caught_up_ ||
      t - steady_since_ < ClusterDirectory::NODE_SILENCE)
    return;
  // One node clears, the live one with the lowest id; should two see it
  // differently for a while, the second's swaps find the keys moved on.
  for (const auto& n : rows)
    if (n.alive && n.id < config_.node_id) return;
  for (const auto& n : rows) {
    if (n.alive || cleared_nodes_.count(n.id) ||
        std::any_of(cleanups_.begin(), cleanups_.end(),
                    [&](const Cleanup& c) { return c.node == n.id; }))
      continue;
    Cleanup c;
    c.keys = dir_.entries_of(n.id);
    if (c.keys.empty()) {
      cleared_nodes_.insert(n.id);
      continue;
    }
    c.node = n.id;
    c.name = n.name;
    cleanups_.push_back(std::move(c));
  }
  feed_cleanup();
}

void ClusterNode::feed_cleanup() {
  while (!cleanups_.empty()) {
    Cleanup& c = cleanups_.front();
    if (!available_ || dir_.node_alive(c.node, now())) c.stopped = true;
    for (; !c.stopped && c.sent < c.keys.size() && c.sent - c.answered < CLEANUP_BATCH; ++c.sent)
      store_->clear(c.keys[c.sent].first, c.keys[c.sent].second, CLEANUP);
    if (c.answered < c.sent) return;
    if (!c.stopped) cleared_nodes_.insert(c.node);
    port_->log(
        "cluster: cleared " + std::to_string(c.cleared) + " of " + std::to_string(c.keys.size()) +
        " directory entries of silent node " + c.node + " " + quoted(c.name) +
        (c.stopped ? " before it stopped (the node is back, or the directory unavailable)" : ""));
    cleanups_.pop_front();
  }
}

void ClusterNode::on_cleared(const StoreWrite& w) {
  if (cleanups_.empty()) return;
  Cleanup& c = cleanups_.front();
  ++c.answered;
  if (w.ok) {
    ++c.cleared;
    ++stats_.entries_cleared;
  }
  feed_cleanup();
}

void ClusterNode::on_state(StoreState& s) {
  bool first = !state_known_;
  state_known_ = true;
  if (!first && s.available == available_) return;
  available_ = s.available;
  if (available_)
    port_->log(first ? "cluster: directory ready"
                     : "cluster: directory available again, queued claims written");
  else
    port_->log("cluster: directory unavailable (" + s.why +
               "): routing from the local copy, claims queued");
}

void ClusterNode::id_released(const DirectoryChange& change) {
  const std::string& hub = change.key.hub;
  CalcKey id = change.key.id;
  const Holder* to = dir_.return_to(hub, id, now(), [&](uint64_t conn) {
    bool h = false;
    return port_->claims_id(hub, id, conn, &h);
  });
  if (!to) return;
  // Over the release only: a claim made meanwhile anywhere stands.
  std::string key = id_key(hub, id);
  store_->update(key, holder_value(*to), dir_.revision_of(key), RETURN);
}

void ClusterNode::id_given(const DirectoryChange& change) {
  if (port_->id_returned(change.key.hub, change.key.id, change.after.conn)) {
    held_[id_key(change.key.hub, change.key.id)] = change.after;
    return;
  }
  // That connection is gone meanwhile: released, so that the ID goes on to
  // the next earlier holder.
  std::string key = id_key(change.key.hub, change.key.id);
  store_->update(key, "", dir_.revision_of(key), RELEASE);
}

}  // namespace cluster
}  // namespace veskhub
