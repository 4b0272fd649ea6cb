#ifndef VESK_SIM_LEDGER_H
#define VESK_SIM_LEDGER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "simframe.h"

namespace vesksim {

/// The kind of local link a simulated calculator sits behind.
enum class LinkKind { Serial, DirectUSB, USBHID };
const char* linkname(LinkKind kind);

/// One simulated calculator and where it sits.
struct CalcInfo {
  CalcId id{};
  std::string name;
  std::string bridge;  // the bridge's local endpoint name
  LinkKind link = LinkKind::Serial;
};

/// Keeps account of every frame the simulated calculators send and take in:
/// a sent frame is tagged with a serial number, and must reach exactly the
/// calculators it is addressed to (a broadcast: every calculator behind
/// another bridge), once each and unchanged.
class Ledger {
 public:
  struct Counts {
    int sent = 0;
    int expected = 0;
    int delivered = 0;
    int lost = 0;
    int misrouted = 0;
    int duplicated = 0;
    int corrupt = 0;
  };
  enum class Verdict { Delivered, Misrouted, Duplicate, Corrupt };

  void add_calculator(const CalcInfo& calc);
  const std::vector<CalcInfo>& calculators() const { return calcs_; }
  const CalcInfo* find(const CalcId& id) const;

  /// A frame from `from` to `to` (all zero: a broadcast), its data tagged
  /// with the next serial number ahead of `text`, and recorded as sent.
  SimFrame send(const CalcId& from, const CalcId& to, const std::string& text);

  /// `at` took in `frame`.
  Verdict received(const CalcId& at, const SimFrame& frame);

  /// The text a frame carries behind its tag.
  static std::string text_of(const SimFrame& frame);

  Counts total() const;
  /// Counts by the sender's link.
  std::map<std::string, Counts> by_link() const;
  /// True when every sent frame reached all and only its recipients.
  bool clean() const;
  /// Lines for a person: the totals and the counts by link.
  std::string summary() const;

 private:
  struct Record {
    SimFrame frame;
    std::set<CalcId> expected;
    std::set<CalcId> got;
    int misrouted = 0, duplicated = 0, corrupt = 0;
  };
  Counts count(const Record& r) const;

  std::vector<CalcInfo> calcs_;
  std::map<uint32_t, Record> records_;
  int unknown_ = 0;  // frames that carry no serial of ours
  uint32_t next_ = 1;
};

}  // namespace vesksim

#endif
