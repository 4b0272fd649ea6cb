/*
 * Checks delivery by serial number. send() puts a tag in front of the text and stores the frame
 * with the set of calculators that should get it; received() looks the record up by that tag,
 * compares the frame and files the arrival under one verdict. Nothing is marked lost as it
 * happens: count() derives losses from the two sets, and the totals, per-link figures and clean()
 * are built from it.
 */
#include "ledger.h"

#include <cstdio>

namespace vesksim {

namespace {
constexpr uint8_t kTag0 = 'V', kTag1 = 'K';
constexpr size_t kTagSize = 6;  // 'V' 'K' and a 4-byte serial

// Reads the serial low byte first, as send() wrote it: 2C 01 00 00 is 300. On false, *serial is
// left untouched. The top byte is cast before its shift because a promoted int could overflow into
// the sign bit.
bool serial_of(const SimFrame& f, uint32_t* serial) {
  if (f.data.size() < kTagSize || f.data[0] != kTag0 || f.data[1] != kTag1) return false;
  *serial =
      f.data[2] | (f.data[3] << 8) | (f.data[4] << 16) | (static_cast<uint32_t>(f.data[5]) << 24);
  return true;
}

void add(Ledger::Counts* to, const Ledger::Counts& c) {
  to->sent += c.sent;
  to->expected += c.expected;
  to->delivered += c.delivered;
  to->lost += c.lost;
  to->misrouted += c.misrouted;
  to->duplicated += c.duplicated;
  to->corrupt += c.corrupt;
}
}  // namespace

const char* linkname(LinkKind kind) {
  switch (kind) {
    case LinkKind::Serial: return "serial";
    case LinkKind::DirectUSB: return "direct USB";
    case LinkKind::USBHID: return "USB HID";
  }
  return "?";
}

void Ledger::add_calculator(const CalcInfo& calc) { calcs_.push_back(calc); }

const CalcInfo* Ledger::find(const CalcId& id) const {
  for (const auto& c : calcs_)
    if (c.id == id) return &c;
  return nullptr;
}

SimFrame Ledger::send(const CalcId& from, const CalcId& to, const std::string& text) {
  uint32_t serial = next_++;
  SimFrame f;
  f.sender = from;
  f.recipient = to;
  f.data = {kTag0,
            kTag1,
            static_cast<uint8_t>(serial),
            static_cast<uint8_t>(serial >> 8),
            static_cast<uint8_t>(serial >> 16),
            static_cast<uint8_t>(serial >> 24)};
  // Byte by byte: GCC 12 reports a false -Warray-bounds for insert() here.
  for (char c : text) f.data.push_back(static_cast<uint8_t>(c));

  Record r;
  r.frame = f;
  const CalcInfo* sender = find(from);
  // A broadcast skips the sender's own bridge; from an unregistered sender it is expected at every
  // calculator. The set is fixed here, so calculators added later don't count for this frame.
  if (f.broadcast()) {
    for (const auto& c : calcs_)
      if (!sender || c.bridge != sender->bridge) r.expected.insert(c.id);
  } else {
    r.expected.insert(to);
  }
  records_[serial] = r;
  return f;
}

Ledger::Verdict Ledger::received(const CalcId& at, const SimFrame& frame) {
  uint32_t serial;
  auto it = serial_of(frame, &serial) ? records_.find(serial) : records_.end();
  if (it == records_.end()) {
    ++unknown_;
    return Verdict::Corrupt;
  }
  Record& r = it->second;
  // Compared before anything else: a changed frame never enters got, so it counts as corrupt and
  // its recipient stays lost until a good copy arrives.
  if (frame.data != r.frame.data || frame.sender != r.frame.sender ||
      frame.recipient != r.frame.recipient) {
    ++r.corrupt;
    return Verdict::Corrupt;
  }
  if (!r.expected.count(at)) {
    ++r.misrouted;
    return Verdict::Misrouted;
  }
  if (!r.got.insert(at).second) {
    ++r.duplicated;
    return Verdict::Duplicate;
  }
  return Verdict::Delivered;
}

std::string Ledger::text_of(const SimFrame& frame) {
  if (frame.data.size() < kTagSize) return {};
  return std::string(frame.data.begin() + kTagSize, frame.data.end());
}

Ledger::Counts Ledger::count(const Record& r) const {
  Counts c;
  c.sent = 1;
  c.expected = static_cast<int>(r.expected.size());
  c.delivered = static_cast<int>(r.got.size());
  // got holds only members of expected, so this can't go negative; frames still under way count as
  // lost too.
  c.lost = c.expected - c.delivered;
  c.misrouted = r.misrouted;
  c.duplicated = r.duplicated;
  c.corrupt = r.corrupt;
  return c;
}

Ledger::Counts Ledger::total() const {
  Counts t;
  for (const auto& [serial, r] : records_) add(&t, count(r));
  // Arrivals without a known record belong to no link, so they appear here but not in by_link().
  t.corrupt += unknown_;
  return t;
}

std::map<std::string, Ledger::Counts> Ledger::by_link() const {
  std::map<std::string, Counts> out;
  for (const auto& [serial, r] : records_) {
    const CalcInfo* sender = find(r.frame.sender);
    add(&out[sender ? linkname(sender->link) : "?"], count(r));
  }
  return out;
}

bool Ledger::clean() const {
  Counts t = total();
  return t.lost == 0 && t.misrouted == 0 && t.duplicated == 0 && t.corrupt == 0;
}

std::string Ledger::summary() const {
  auto line = [](const std::string& name, const Counts& c) {
    char buf[200];
    snprintf(buf, sizeof buf,
             "  %-16s %5d sent  %5d expected  %5d delivered  %3d lost  %3d misrouted"
             "  %3d duplicated  %3d corrupt\n",
             name.c_str(), c.sent, c.expected, c.delivered, c.lost, c.misrouted, c.duplicated,
             c.corrupt);
    return std::string(buf);
  };
  std::string s;
  for (const auto& [link, c] : by_link()) s += line("from " + link, c);
  s += line("all", total());
  return s;
}

}  // namespace vesksim
