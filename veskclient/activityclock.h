#ifndef VESK_ACTIVITYCLOCK_H
#define VESK_ACTIVITYCLOCK_H

#include <cstdint>

#include "clock.h"

namespace veskclient {

/// Seconds without a successful exchange after which a USB link counts as
/// stopped.
constexpr int USBHID_TIMEOUT = 60;

/// `hidtime`: the time of the last successful exchange with a USB link.
/// Runs on the monotonic clock: a board without a real-time clock sets its
/// date long after start, and that jump must not look like a dead link.
class ActivityClock {
 public:
  explicit ActivityClock(const Clock& clock) : clock_(clock) { restart(); }

  void restart() { hidtime_ = clock_.now_us(); }

  /// Whole milliseconds since the last restart: whole seconds apart times
  /// 1000, plus the microseconds apart divided by 1000, truncated.
  int64_t elapsed_ms() const {
    const int64_t hidtime2 = clock_.now_us();
    return (hidtime2 / 1000000 - hidtime_ / 1000000) * 1000 +
           (hidtime2 % 1000000 - hidtime_ % 1000000) / 1000;
  }

  /// True once USBHID_TIMEOUT seconds have passed since the last restart.
  bool expired() const { return elapsed_ms() + 0.5 > USBHID_TIMEOUT * 1000; }

 private:
  const Clock& clock_;
  int64_t hidtime_ = 0;
};

}  // namespace veskclient

#endif
