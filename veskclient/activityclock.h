#ifndef VESK_ACTIVITYCLOCK_H
#define VESK_ACTIVITYCLOCK_H

#include <time.h>
#include <cstdint>

namespace veskclient {

/// Seconds without a successful exchange after which a USB link counts as
/// stopped.
constexpr int USBHID_TIMEOUT = 60;

/// `hidtime`: the time of the last successful exchange with a USB link.
/// Runs on the monotonic clock: a board without a real-time clock sets its
/// date long after start, and that jump must not look like a dead link.
class ActivityClock {
 public:
  ActivityClock() { restart(); }

  void restart() { hidtime_ = now(); }

  /// Whole milliseconds since the last restart.
  int64_t elapsed_ms() const {
    timespec hidtime2 = now();
    return (static_cast<int64_t>(hidtime2.tv_sec) - hidtime_.tv_sec) * 1000 +
           (static_cast<int64_t>(hidtime2.tv_nsec / 1000) - hidtime_.tv_nsec / 1000) / 1000;
  }

  /// True once USBHID_TIMEOUT seconds have passed since the last restart.
  bool expired() const { return elapsed_ms() + 0.5 > USBHID_TIMEOUT * 1000; }

  /// Milliseconds until expired() turns true (0 when it already is).
  int64_t remaining_ms() const {
    int64_t left = USBHID_TIMEOUT * 1000 - elapsed_ms();
    return left > 0 ? left : 0;
  }

 private:
  static timespec now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
  }
  timespec hidtime_;
};

}  // namespace veskclient

#endif
