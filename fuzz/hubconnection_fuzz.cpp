// The hub's connection layer: arbitrary bytes from up to eight connections
// on three peer addresses, cut into arbitrary reads, through the
// reassembly and the router into each connection's real outbound queue,
// which is drained in arbitrary pieces, under small caps. What a
// connection is sent must be whole frames and broadcasts, each one byte
// for byte what another connection sent, never more than its queue's
// bound, and nothing before it joined or after it was closed.
//
// Input: a script of operations. Each starts with a byte whose low three
// bits pick a connection and the next two the operation: 0 sends the
// next (following byte) bytes, 1 drains that many times 16 bytes of its
// queue, 2 ends the connection, 3 moves the clock on by a quarter second.
// The top bits of the byte that opens a connection pick its address.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "outqueue.h"
#include "router.h"

namespace {

using veskhub::ConnId;
using Bytes = std::vector<uint8_t>;

constexpr int SLOTS = 8;
constexpr size_t QUEUE_BOUND = 2048;
constexpr const char* RULES =
    "connections-per-address 3\nids 12\nendpoints 3\nhub closed\nallow 192.0.2.0/24\n";

/// Whole messages cut from a byte stream, the plain way.
struct Cutter {
  Bytes buf;
  template <typename F>
  void feed(const uint8_t* p, size_t n, F&& each) {
    buf.insert(buf.end(), p, p + n);
    for (;;) {
      if (buf.size() < 3) return;
      size_t whole = (buf[0] | (buf[1] << 8)) + 3u;
      if (whole > 1023 || buf.size() < whole) return;
      Bytes msg(buf.begin(), buf.begin() + static_cast<long>(whole));
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(whole));
      each(msg);
    }
  }
};

struct Slot {
  ConnId id = 0;  // 0: closed
  veskhub::OutboundQueue out{QUEUE_BOUND};
  Cutter sent, wire;
};

class QueueSink : public veskhub::RouterSink {
 public:
  Slot slots[SLOTS];
  /// Whole messages sent from each slot, by any of its connections: what
  /// an earlier one sent may still wait in another's queue.
  std::set<Bytes> sent_by[SLOTS];
  uint32_t now = 0;

  int slot_of(ConnId id) {
    for (int s = 0; s < SLOTS; ++s)
      if (slots[s].id == id && id != 0) return s;
    abort();  // an event for a connection that is not open
  }

  bool deliver(ConnId to, const uint8_t* bytes, size_t size) override {
    Slot& s = slots[slot_of(to)];
    bool ok = s.out.append(bytes, size);
    if (s.out.size() > QUEUE_BOUND) abort();
    return ok;
  }
  void close(ConnId id) override {
    Slot& s = slots[slot_of(id)];
    s = Slot();
  }
  void log(const std::string& line) override {
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c > 0x7E) abort();
    }
  }
  uint32_t now_ms() override { return now; }

  /// The socket takes up to n bytes; each message they complete is checked.
  void drain(int s, size_t n) {
    Slot& slot = slots[s];
    if (n > slot.out.size()) n = slot.out.size();
    Bytes taken(slot.out.data(), slot.out.data() + n);
    slot.out.consume(n);
    slot.wire.feed(taken.data(), taken.size(), [&](const Bytes& m) {
      if (m[2] != 'f' && m[2] != 'b') abort();
      if (m.size() < 18 || m[3] != 0xFF || m[4] != 0x89) abort();
      bool from_another = false;
      for (int o = 0; o < SLOTS; ++o)
        if (o != s && sent_by[o].count(m)) from_another = true;
      if (!from_another) abort();
    });
    if (!slot.wire.buf.empty() && slot.wire.buf.size() >= 2 &&
        (slot.wire.buf[0] | (slot.wire.buf[1] << 8)) > 1020)
      abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QueueSink sink;
  veskhub::HubRouter router(&sink, false);
  veskhub::AccessConfig rules;
  std::string err;
  if (!veskhub::parse_access_config(RULES, &rules, &err)) abort();
  router.set_access(rules);
  veskhub::PeerAddress addresses[3];
  veskhub::parse_address("192.0.2.1", &addresses[0]);
  veskhub::parse_address("198.51.100.1", &addresses[1]);
  veskhub::parse_address("2001:db8::1", &addresses[2]);
  ConnId next_id = 1;
  size_t at = 0;
  while (at < size) {
    uint8_t op = data[at++];
    int s = op & 7;
    size_t n = at < size ? data[at++] : 0;
    Slot& slot = sink.slots[s];
    switch ((op >> 3) & 3) {
      case 0: {
        if (n > size - at) n = size - at;
        if (!slot.id) {
          if (router.connected(next_id, addresses[(op >> 5) % 3], "peer" + std::to_string(s)))
            slot.id = next_id;
          ++next_id;
        }
        if (slot.id) {
          slot.sent.feed(data + at, n, [&](const Bytes& m) { sink.sent_by[s].insert(m); });
          bool joined = router.joined(slot.id);
          router.received(slot.id, data + at, n);
          if (!joined && slot.id && !slot.out.empty()) abort();  // sent to before it joined
        }
        at += n;
        break;
      }
      case 1:
        if (slot.id) sink.drain(s, n * 16);
        break;
      case 2:
        if (slot.id) {
          router.disconnected(slot.id);
          slot = Slot();
        }
        break;
      case 3: sink.now += 250; break;
    }
    if (!router.consistent(&err)) abort();
    if (router.id_count() > 12 || router.endpoint_count() > 3 * SLOTS) abort();
    size_t open = 0;
    for (const Slot& sl : sink.slots) open += sl.id != 0;
    if (router.connection_count() != open) abort();
  }
  return 0;
}
