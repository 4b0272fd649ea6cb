#ifndef VESK_CLOCK_H
#define VESK_CLOCK_H

#include <cstdint>

namespace veskclient {

/// The time and the pauses of the links: the monotonic clock and usleep in
/// the program, a clock that moves only when told to in the tests, so that
/// a minute-long watchdog is checked in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Microseconds on a clock that never jumps.
  virtual int64_t now_us() const = 0;
  /// A pause of `us` microseconds.
  virtual void sleep_us(int64_t us) = 0;
};

/// The monotonic clock and usleep.
Clock& system_clock();

}  // namespace veskclient

#endif
