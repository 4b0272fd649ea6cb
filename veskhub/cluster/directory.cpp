/*
 * Keeps one slot per bucket key, recording which node's connection holds a calculator ID or an
 * endpoint name, and answers lookups from memory. Bucket entries, this node's claims and other
 * nodes' frames each change a slot through set_holder, which keeps the counts, the earlier holders
 * and the release queue in step. A claim must be followed by one settling call, claimed or
 * claim_lost, because entries for the key are set aside until its pending count is back at zero.
 * Lookups hide slots whose node has gone silent but leave them in place, and sweep later drops
 * those that were released.
 */
#include "directory.h"

#include <algorithm>

#include <tuple>

namespace veskhub {
namespace cluster {

// The revision is left out of the text: the bucket delivers it beside the value, and apply puts it
// back into the parsed holder.
std::string holder_value(const Holder& h) {
  return h.node + "/" + std::to_string(h.conn) + "/" + name_token(h.endpoint) + "/" +
         name_token(h.address);
}

// Splits at the first three slashes, so for "n/12/..." a is 1, b is 4 and the serial is the two
// characters from index 2. The endpoint is written to *out before the address is checked, so after
// a false return *out may be half filled and must not be used.
bool parse_holder_value(const std::string& value, Holder* out) {
  size_t a = value.find('/');
  if (a == std::string::npos) return false;
  size_t b = value.find('/', a + 1);
  if (b == std::string::npos) return false;
  std::string node = value.substr(0, a);
  uint64_t serial = 0;
  if (!valid_node_id(node) || !parse_decimal(value.substr(a + 1, b - a - 1), &serial)) return false;
  size_t c = value.find('/', b + 1);
  if (c == std::string::npos || !parse_name_token(value.substr(b + 1, c - b - 1), &out->endpoint) ||
      !parse_name_token(value.substr(c + 1), &out->address))
    return false;
  out->node = std::move(node);
  out->conn = serial;
  return true;
}

ClusterDirectory::ClusterDirectory(std::string self) : self_(std::move(self)) {}

ClusterDirectory::Slot& ClusterDirectory::slot(const std::string& key, const DirectoryKey& parsed) {
  // Slots live in a std::map, whose elements stay put when others come or go. That is what lets
  // s.name and the raw pointers in ids_ remain valid until the slot itself is erased.
  auto it = slots_.try_emplace(key);
  Slot& s = it.first->second;
  if (it.second) {
    s.key = parsed;
    s.name = &it.first->first;
    if (parsed.kind == DirectoryKey::Kind::Id) ids_[parsed.hub][parsed.id] = &s;
  }
  return s;
}

ClusterDirectory::Slot* ClusterDirectory::id_slot(const std::string& hub, CalcKey id) const {
  auto h = ids_.find(hub);
  if (h == ids_.end()) return nullptr;
  auto s = h->second.find(id);
  return s == h->second.end() ? nullptr : s->second;
}

namespace {

// The endpoint and address are ignored: a connection serial counts per node, so node and serial
// together identify the holder.
bool same_connection(const Holder& a, const Holder& b) {
  return a.node == b.node && a.conn == b.conn;
}

void forget_earlier(std::vector<Holder>& earlier, const Holder& h) {
  earlier.erase(std::remove_if(earlier.begin(), earlier.end(),
                               [&](const Holder& e) { return same_connection(e, h); }),
                earlier.end());
}

}  // namespace

void ClusterDirectory::set_holder(Slot& s, bool held, const Holder& holder) {
  if (s.key.kind == DirectoryKey::Kind::Id && held) {
    // The holder now is no earlier holder; the one it took the ID from is
    // the most recent one.
    forget_earlier(s.earlier, holder);
    // Runs while s.holder is still the old one. With earlier [A] and holder B, a move back to A
    // first drops A and then appends B, leaving [B], so no connection is listed twice. A plain
    // release skips this block and keeps the list, which return_to needs afterwards.
    if (s.held && !same_connection(s.holder, holder)) {
      forget_earlier(s.earlier, s.holder);
      s.earlier.push_back(s.holder);
      if (s.earlier.size() > MAX_EARLIER) s.earlier.erase(s.earlier.begin());
    }
  }
  // The queue gets a copy of the key and the current sweep number; released_at lets sweep tell
  // this release from an older one of the same key.
  if (s.held && !held) {
    s.released_at = sweeps_;
    released_.emplace_back(*s.name, sweeps_);
  }
  // The old holder has to be counted out before the fields are overwritten, since count reads the
  // node from the slot.
  count(s, -1);
  s.held = held;
  s.holder = held ? holder : Holder{};
  count(s, 1);
}

void ClusterDirectory::count(const Slot& s, int by) {
  if (!s.held || s.holder.node == self_) return;
  if (s.key.kind == DirectoryKey::Kind::Id) {
    ids_elsewhere_ += by;
    return;
  }
  auto& per_node = hub_endpoints_[s.key.hub];
  size_t& n = per_node[s.holder.node];
  // Adding -1 to a size_t wraps around and so subtracts one. Nodes and hubs that reach zero are
  // erased, which keeps the map down to those with endpoints.
  n += by;
  if (n != 0) return;
  per_node.erase(s.holder.node);
  if (per_node.empty()) hub_endpoints_.erase(s.key.hub);
}

size_t ClusterDirectory::endpoints_elsewhere(const std::string& hub, Clock::time_point now) const {
  auto it = hub_endpoints_.find(hub);
  if (it == hub_endpoints_.end()) return 0;
  size_t n = 0;
  for (const auto& per_node : it->second)
    if (node_alive(per_node.first, now)) n += per_node.second;
  return n;
}

bool ClusterDirectory::apply(const std::string& key, const std::string& value, uint64_t revision,
                             bool deleted, Clock::time_point now, DirectoryChange* change) {
  DirectoryKey parsed;
  if (!parse_directory_key(key, &parsed)) return false;
  Holder h;
  bool has = !deleted && !value.empty();
  if (has && !parse_holder_value(value, &h)) return false;
  // The test order matters: room() counts an ignored entry, so it is asked only for a new key that
  // has a holder.
  h.revision = revision;
  // A key nobody holds needs no entry, and one past the capacity gets none.
  if (!slots_.count(key) && (!has || !room())) return false;
  Slot& s = slot(key, parsed);
  if (s.pending > 0) {
    // Only the newest entry is kept while a claim waits. It starts from the revision the claim was
    // made over, so older or repeated entries do not get in.
    if (revision > s.aside_revision) {
      s.aside_revision = revision;
      s.aside_held = has;
      s.aside = h;
    }
    return false;
  }
  // A learned floor gives way to the entry that it stood for.
  if (revision < s.revision || (revision == s.revision && !s.learned)) return false;
  if (has) seen(h.node, now);
  // Holder equality leaves the revision out, so the same holder written again at a higher revision
  // updates the slot but returns false.
  bool changed = s.held != has || (has && !(s.holder == h));
  change->key = parsed;
  change->had = s.held;
  change->before = s.holder;
  change->has = has;
  change->after = h;
  s.revision = revision;
  set_holder(s, has, h);
  s.learned = false;
  return changed;
}

void ClusterDirectory::claim(const std::string& key, const Holder& holder) {
  DirectoryKey parsed;
  if (!parse_directory_key(key, &parsed)) return;
  Slot& s = slot(key, parsed);
  // Only the first of several overlapping claims resets what is set aside; a later one must not
  // lose an entry that has already arrived.
  if (s.pending == 0) {
    s.aside_revision = s.revision;
    s.aside_held = false;
  }
  ++s.pending;
  set_holder(s, true, holder);
  // Until the bucket answers, the claim carries the revision it was made over, not the one the
  // caller passed in.
  s.holder.revision = s.revision;
  s.learned = false;
}

bool ClusterDirectory::claimed(const std::string& key, uint64_t revision, DirectoryChange* change) {
  auto it = slots_.find(key);
  if (it == slots_.end() || it->second.pending == 0) return true;
  Slot& s = it->second;
  --s.pending;
  // Example: a claim made over revision 7 while an entry at 9 is set aside. Ordered at 8, the
  // claim loses, as 9 is newer; ordered at 10, it stands and the entry is dropped. While other
  // claims are pending the decision waits for the last one.
  if (revision > s.revision) s.revision = s.holder.revision = revision;
  if (s.pending > 0 || s.aside_revision <= s.revision) return true;
  change->key = s.key;
  change->had = true;
  change->before = s.holder;
  change->has = s.aside_held;
  change->after = s.aside;
  s.revision = s.aside_revision;
  set_holder(s, s.aside_held, s.aside);
  return false;
}

bool ClusterDirectory::claim_lost(const std::string& key, const std::string& value,
                                  uint64_t revision, Clock::time_point now,
                                  DirectoryChange* change) {
  // The winner waits aside like any entry that came during the claim, and
  // decides as the claim is settled with no revision of its own.
  DirectoryChange ignored;
  apply(key, value, revision, false, now, &ignored);
  // Revision 0 cannot raise the slot's own, so a winner newer than the claim's base is installed
  // here. The result is inverted because claimed returns false when the claim gives way.
  return !claimed(key, 0, change);
}

bool ClusterDirectory::learn(const std::string& hub, CalcKey id, const Holder& holder,
                             Clock::time_point now, DirectoryChange* change) {
  if (holder.node == self_) return false;
  Slot* s = id_slot(hub, id);
  if (!s) {
    std::string key = id_key(hub, id);
    DirectoryKey parsed;
    if (!parse_directory_key(key, &parsed) || !room()) return false;
    s = &slot(key, parsed);
  }
  // An equal revision is refused too, so a frame cannot displace an entry already known at that
  // revision, nor a release at it.
  if (s->pending > 0 || holder.revision <= s->revision) return false;
  change->key = s->key;
  change->had = s->held;
  change->before = s->holder;
  change->has = true;
  change->after = holder;
  s->revision = holder.revision;
  set_holder(*s, true, holder);
  s->learned = true;
  seen(holder.node, now);
  return true;
}

void ClusterDirectory::heard(const std::string& node, const std::string& name,
                             Clock::time_point now) {
  Node& n = nodes_[node];
  n.name = name;
  n.last = now;
  n.heard = true;
}

void ClusterDirectory::seen(const std::string& node, Clock::time_point now) {
  // Leaves a known node untouched, so entries and frames that name a node do not extend its life;
  // only heard renews the time.
  nodes_.try_emplace(node, Node{"", now, false});
}

bool ClusterDirectory::node_alive(const std::string& node, Clock::time_point now) const {
  if (node == self_) return true;
  auto it = nodes_.find(node);
  return it != nodes_.end() && now - it->second.last < NODE_SILENCE;
}

const Holder* ClusterDirectory::live(const Slot* s, Clock::time_point now) const {
  // A silent node's slot stays held and counted, so its holder shows again as soon as a heartbeat
  // comes.
  if (!s || !s->held || !node_alive(s->holder.node, now)) return nullptr;
  return &s->holder;
}

const Holder* ClusterDirectory::id_holder(const std::string& hub, CalcKey id,
                                          Clock::time_point now) const {
  return live(id_slot(hub, id), now);
}

const Holder* ClusterDirectory::endpoint_holder(const std::string& hub, const std::string& endpoint,
                                                Clock::time_point now) const {
  auto it = slots_.find(endpoint_key(hub, endpoint));
  return live(it == slots_.end() ? nullptr : &it->second, now);
}

bool ClusterDirectory::room() {
  if (slots_.size() < capacity_) return true;
  ++ignored_;
  return false;
}

void ClusterDirectory::sweep() {
  ++sweeps_;
  // Releases are queued in sweep order, so the loop can stop at the first one too young. A key
  // released at sweep 3 goes when the count reaches 13.
  while (!released_.empty() && released_.front().second + RELEASED_SWEEPS <= sweeps_) {
    auto it = slots_.find(released_.front().first);
    uint64_t at = released_.front().second;
    released_.pop_front();
    if (it == slots_.end()) continue;
    const Slot& s = it->second;
    if (s.held || s.pending > 0 || s.released_at != at) continue;  // held again since
    // The pointer in ids_ must go before the slot it points to, or id_slot would return a dangling
    // one.
    if (s.key.kind == DirectoryKey::Kind::Id) {
      auto h = ids_.find(s.key.hub);
      h->second.erase(s.key.id);
      if (h->second.empty()) ids_.erase(h);
    }
    slots_.erase(it);
  }
}

// Walks from the latest loser back, skipping silent nodes. On node A with earlier [B/4, A/7], A/7
// is asked first; if it no longer claims the ID, B/4 is returned for A to write. Had B/4 been the
// latest, A would return null and leave it to B. The pointer reaches into the slot's list, so it
// lasts only until that slot changes.
const Holder* ClusterDirectory::return_to(
    const std::string& hub, CalcKey id, Clock::time_point now,
    const std::function<bool(uint64_t conn)>& still_claims) const {
  const Slot* s = id_slot(hub, id);
  if (!s || s->held) return nullptr;
  bool first = true;
  for (auto e = s->earlier.rbegin(); e != s->earlier.rend(); ++e) {
    if (!node_alive(e->node, now)) continue;
    if (e->node != self_) return first ? nullptr : &*e;
    first = false;
    if (still_claims(e->conn)) return &*e;
  }
  return nullptr;
}

uint64_t ClusterDirectory::revision_of(const std::string& key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? 0 : it->second.revision;
}

const Holder* ClusterDirectory::own_claim(const std::string& key, bool* pending) const {
  auto it = slots_.find(key);
  if (it == slots_.end() || !it->second.held || it->second.holder.node != self_) return nullptr;
  *pending = it->second.pending > 0;
  return &it->second.holder;
}

uint64_t ClusterDirectory::claim_floor(const std::string& hub, CalcKey id) const {
  const Slot* s = id_slot(hub, id);
  if (!s) return 1;
  // The bucket will order a waiting claim after what was known, so over revision 7 the floor is 8.
  // With no slot nothing is known, and the first possible revision is 1.
  return s->pending > 0 ? s->revision + 1 : s->revision;
}

std::vector<std::pair<std::string, uint64_t>> ClusterDirectory::entries_of(
    const std::string& node) const {
  // What a frame taught is a floor, not a revision the bucket has for it.
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& e : slots_)
    if (e.second.held && !e.second.learned && e.second.pending == 0 && e.second.holder.node == node)
      out.emplace_back(e.first, e.second.revision);
  return out;
}

std::vector<ClusterDirectory::NodeRow> ClusterDirectory::nodes(Clock::time_point now) const {
  std::vector<NodeRow> rows;
  for (const auto& n : nodes_)
    if (n.first != self_)
      rows.push_back({n.first, n.second.name, node_alive(n.first, now), n.second.heard});
  return rows;
}

std::vector<ClusterDirectory::EndpointRow> ClusterDirectory::endpoints(
    Clock::time_point now) const {
  std::vector<EndpointRow> rows;
  // An ID goes with the endpoint whose connection holds it.
  std::map<std::tuple<std::string, std::string, uint64_t>, size_t> by_conn;
  for (const auto& e : slots_) {
    const Slot& s = e.second;
    if (s.key.kind != DirectoryKey::Kind::Endpoint || !live(&s, now)) continue;
    auto n = nodes_.find(s.holder.node);
    by_conn[{s.key.hub, s.holder.node, s.holder.conn}] = rows.size();
    rows.push_back({s.key.hub,
                    s.key.endpoint,
                    s.holder.node,
                    n == nodes_.end() ? std::string() : n->second.name,
                    {}});
  }
  // A second pass is needed because every endpoint must have its row before IDs can be matched to
  // it by hub, node and connection. An ID whose connection has no live endpoint row is left out.
  for (const auto& e : slots_) {
    const Slot& s = e.second;
    if (s.key.kind != DirectoryKey::Kind::Id || !live(&s, now)) continue;
    auto r = by_conn.find({s.key.hub, s.holder.node, s.holder.conn});
    if (r != by_conn.end()) rows[r->second].ids.push_back(s.key.id);
  }
  return rows;
}

}  // namespace cluster
}  // namespace veskhub
