#ifndef VESK_DEADLINE_H
#define VESK_DEADLINE_H

#include <cstdint>

namespace veskclient {

// Bounded waits. Deadlines run on the monotonic clock, so that a clock set
// while the bridge waits neither cuts the wait short nor stretches it.

/// Milliseconds on the monotonic clock.
int64_t monotonic_ms();

/// Waits in poll() until `fd` reports one of `events` or `deadline`
/// (monotonic_ms) passes. The revents, POLLERR when poll itself fails, or
/// 0 on time-out.
short poll_until(int fd, short events, int64_t deadline);

}  // namespace veskclient

#endif
