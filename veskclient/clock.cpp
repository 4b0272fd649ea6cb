/*
 * Backs the Clock interface with the system's monotonic time, through one shared object built on
 * first use.
 */
#include "clock.h"

#include <time.h>
#include <unistd.h>

namespace veskclient {

namespace {

class SystemClock : public Clock {
 public:
  int64_t now_us() const override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  void sleep_us(int64_t us) override {
    // A negative wait cast to the unsigned useconds_t would become a huge pause.
    if (us > 0) usleep(static_cast<useconds_t>(us));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace veskclient
