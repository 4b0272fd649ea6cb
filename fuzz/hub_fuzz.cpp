// The hub's handling of what bridges send: arbitrary bytes from four
// connections, cut into arbitrary reads, with connections coming and going
// and readers falling behind. The router must do exactly what a plain
// model of the rules does, keep its tables consistent, and write only
// printable log lines.
//
// Input: a script of operations. Each starts with a byte whose low two bits
// pick a connection and the next two the operation: 0 and 1 send the next
// (following byte) bytes, 2 ends the connection, 3 toggles whether its
// reader is too slow, or with bit 4 set moves the clock on by a quarter
// second times one more than the top three bits. A connection that was
// closed opens afresh when it next sends, from the address that bit 4 of
// that byte picks.
//
// The rules in force: at most three connections from one address, six IDs
// in the whole hub, and hub "c" only for the first address and for two
// endpoints.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "router.h"

namespace {

using veskhub::ConnId;
using Bytes = std::vector<uint8_t>;

constexpr int SLOTS = 4;
constexpr const char* RULES =
    "connections-per-address 3\nids 6\nhub c\nallow 10.0.0.1\nendpoints 2\n";
constexpr size_t PER_ADDRESS = 3, IDS = 6, C_ENDPOINTS = 2;

struct Delivery {
  int slot;
  Bytes bytes;
  bool operator==(const Delivery& o) const { return slot == o.slot && bytes == o.bytes; }
};

/// The rules, written the plainest way, with no care for speed.
class Model {
 public:
  struct Slot {
    bool open = false, joined = false, slow = false;
    int address = 0;
    std::string hub, local;
    Bytes buf;
  };
  /// Those who announced one ID in one hub, the holder last, and how often
  /// it moved in the second that started at `window`.
  struct Claim {
    std::vector<int> by;
    uint32_t window = 0;
    unsigned moves = 0;
  };

  Slot slots[SLOTS];
  std::map<std::pair<std::string, uint64_t>, Claim> claims;
  std::vector<Delivery> delivered;
  std::vector<int> closed;
  uint32_t now = 0;

  bool open(int s, int address) {
    size_t n = 0;
    for (auto& slot : slots) n += slot.open && slot.address == address;
    if (n >= PER_ADDRESS) return false;
    slots[s].open = true;
    slots[s].address = address;
    slots[s].buf.clear();
    return true;
  }

  void feed(int s, const uint8_t* p, size_t n) {
    slots[s].buf.insert(slots[s].buf.end(), p, p + n);
    while (slots[s].open) {
      Bytes& b = slots[s].buf;
      if (b.size() < 2) return;
      size_t length = b[0] | (b[1] << 8);
      if (length > 1020) return shut(s, true);
      if (b.size() < length + 3) return;
      Bytes msg(b.begin(), b.begin() + static_cast<long>(length) + 3);
      b.erase(b.begin(), b.begin() + static_cast<long>(length) + 3);
      handle(s, msg);
    }
  }

  void shut(int s, bool tell) {
    Slot& c = slots[s];
    if (c.joined) {
      for (auto it = claims.begin(); it != claims.end();) {
        auto& by = it->second.by;
        by.erase(std::remove(by.begin(), by.end(), s), by.end());
        it = by.empty() ? claims.erase(it) : std::next(it);
      }
    }
    c = Slot{false, false, c.slow, c.address, "", "", {}};
    if (tell) closed.push_back(s);
  }

  size_t ids_of(int s) const {
    size_t n = 0;
    for (auto& h : claims) n += std::count(h.second.by.begin(), h.second.by.end(), s);
    return n;
  }

  size_t ids() const {
    size_t n = 0;
    for (auto& h : claims) n += h.second.by.size();
    return n;
  }

  /// Makes s the holder, unless the ID moved too often this second.
  bool take(Claim& claim, int s) {
    if (now - claim.window >= 1000) {
      claim.window = now;
      claim.moves = 0;
    }
    if (claim.moves >= veskhub::HubRouter::MAX_MOVES_PER_SECOND) return false;
    ++claim.moves;
    claim.by.erase(std::remove(claim.by.begin(), claim.by.end(), s), claim.by.end());
    claim.by.push_back(s);
    return true;
  }

  void handle(int s, const Bytes& m) {
    Slot& c = slots[s];
    uint8_t type = m[2];
    size_t length = m.size() - 3;
    if (!c.joined) {
      if (type != 'j' || length < 2) return shut(s, true);
      size_t h = m[3];
      if (h == 0 || h + 2 > length) return shut(s, true);
      size_t l = m[4 + h];
      if (h + l + 2 != length) return shut(s, true);
      std::string hub(m.begin() + 4, m.begin() + 4 + static_cast<long>(h));
      std::string local(m.begin() + 5 + static_cast<long>(h), m.end());
      if (hub == "c" && c.address != 0) return shut(s, true);
      int owner = -1;
      size_t members = 0;
      for (int t = 0; t < SLOTS; ++t) {
        if (!slots[t].joined || slots[t].hub != hub) continue;
        ++members;
        if (slots[t].local == local) owner = t;
      }
      if (owner < 0 && hub == "c" && members >= C_ENDPOINTS) return shut(s, true);
      if (owner >= 0 && slots[owner].address != c.address) return shut(s, true);
      if (owner >= 0) shut(owner, true);
      c.joined = true;
      c.hub = hub;
      c.local = local;
      return;
    }
    if (type == 'j') return shut(s, true);
    if (type == 'c') {
      if (length != 10) return;
      uint64_t id = 0;
      for (size_t i = 3; i < 13; ++i) {
        int v = m[i] >= '0' && m[i] <= '9'   ? m[i] - '0'
                : m[i] >= 'A' && m[i] <= 'F' ? m[i] - 'A' + 10
                                             : -1;
        if (v < 0) return;
        id = id * 16 + static_cast<uint64_t>(v);
      }
      if (id == 0) return;
      auto h = claims.find({c.hub, id});
      bool claimed = h != claims.end() &&
                     std::find(h->second.by.begin(), h->second.by.end(), s) != h->second.by.end();
      if (claimed && h->second.by.back() == s) return;
      if (!claimed && (ids_of(s) >= veskhub::HubRouter::MAX_IDS_PER_ENDPOINT || ids() >= IDS))
        return;
      if (h == claims.end()) {
        claims[{c.hub, id}] = Claim{{s}, now, 0};
        return;
      }
      if (!take(h->second, s) && !claimed) h->second.by.insert(h->second.by.end() - 1, s);
      return;
    }
    if (type != 'f' && type != 'b') return;
    if (length < 15 || m[3] != 0xFF || m[4] != 0x89) return;
    auto key = [&](size_t at) {
      uint64_t k = 0;
      for (size_t i = at; i < at + 5; ++i) k = k << 8 | m[i];
      return k;
    };
    auto sender = claims.find({c.hub, key(10)});
    if (sender == claims.end()) return;
    auto& by = sender->second.by;
    if (std::find(by.begin(), by.end(), s) == by.end()) return;
    if (by.back() != s && !take(sender->second, s)) return;
    std::vector<int> to;
    if (type == 'f') {
      auto r = claims.find({c.hub, key(5)});
      if (r == claims.end() || r->second.by.back() == s) return;
      to.push_back(r->second.by.back());
    } else {
      for (int t = 0; t < SLOTS; ++t)
        if (t != s && slots[t].joined && slots[t].hub == c.hub) to.push_back(t);
    }
    std::vector<int> slow;
    for (int t : to) {
      if (slots[t].slow)
        slow.push_back(t);
      else
        delivered.push_back({t, m});
    }
    for (int t : slow) shut(t, true);
  }
};

class CheckingSink : public veskhub::RouterSink {
 public:
  ConnId ids[SLOTS] = {};  // 0: closed
  bool slow[SLOTS] = {};
  int sender = -1;
  std::vector<Delivery> delivered;
  std::vector<int> closed;

  int slot_of(ConnId id) const {
    for (int s = 0; s < SLOTS; ++s)
      if (ids[s] == id && id != 0) return s;
    abort();  // an event for a connection that is not open
  }

  bool deliver(ConnId to, const uint8_t* bytes, size_t size) override {
    int s = slot_of(to);
    if (s == sender) abort();
    if (size < 3 || size != (bytes[0] | (bytes[1] << 8)) + 3u) abort();
    if (slow[s]) return false;
    delivered.push_back({s, Bytes(bytes, bytes + size)});
    return true;
  }
  void close(ConnId id) override {
    int s = slot_of(id);
    ids[s] = 0;
    closed.push_back(s);
  }
  uint32_t now_ms() override { return now; }
  uint32_t now = 0;

  void log(const std::string& line) override {
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c > 0x7E) abort();
    }
  }
};

std::vector<Delivery> by_slot(std::vector<Delivery> d) {
  std::stable_sort(d.begin(), d.end(), [](auto& a, auto& b) { return a.slot < b.slot; });
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingSink sink;
  veskhub::HubRouter router(&sink, true);
  veskhub::AccessConfig rules;
  std::string err;
  if (!veskhub::parse_access_config(RULES, &rules, &err)) abort();
  router.set_access(rules);
  veskhub::PeerAddress addresses[2];
  veskhub::parse_address("10.0.0.1", &addresses[0]);
  veskhub::parse_address("10.0.0.2", &addresses[1]);
  Model model;
  ConnId next_id = 1;
  size_t at = 0;
  while (at < size) {
    uint8_t op = data[at++];
    int s = op & 3;
    switch ((op >> 2) & 3) {
      case 0:
      case 1: {
        size_t n = at < size ? data[at++] : 0;
        if (n > size - at) n = size - at;
        if (!sink.ids[s]) {
          int address = (op >> 4) & 1;
          bool kept = router.connected(next_id, addresses[address], "peer" + std::to_string(s));
          if (kept != model.open(s, address)) abort();
          if (!kept) {
            at += n;
            break;
          }
          sink.ids[s] = next_id++;
        }
        sink.sender = s;
        router.received(sink.ids[s], data + at, n);
        sink.sender = -1;
        model.feed(s, data + at, n);
        at += n;
        break;
      }
      case 2:
        if (sink.ids[s]) {
          router.disconnected(sink.ids[s]);
          sink.ids[s] = 0;
          model.shut(s, false);
        }
        break;
      case 3:
        if (op & 0x10) {
          sink.now += 250u * ((op >> 5) + 1u);
          model.now = sink.now;
        } else {
          sink.slow[s] = !sink.slow[s];
          model.slots[s].slow = sink.slow[s];
        }
        break;
    }

    if (by_slot(sink.delivered) != by_slot(model.delivered)) abort();
    std::sort(sink.closed.begin(), sink.closed.end());
    std::sort(model.closed.begin(), model.closed.end());
    if (sink.closed != model.closed) abort();
    sink.delivered.clear();
    model.delivered.clear();
    sink.closed.clear();
    model.closed.clear();

    std::string err;
    if (!router.consistent(&err)) abort();
    size_t open = 0, joined = 0;
    for (auto& slot : model.slots) {
      open += slot.open;
      joined += slot.joined;
    }
    if (router.connection_count() != open || router.endpoint_count() != joined) abort();
    const veskhub::HubStats& st = router.stats();
    if (st.messages != st.joins + st.refused - st.oversized + st.announcements + st.frames_routed +
                           st.broadcasts_routed + st.dropped())
      abort();
  }
  return 0;
}
