/*
 * Waits on a descriptor against an absolute monotonic deadline.
 */
#include "deadline.h"

#include <poll.h>
#include <time.h>
#include <cerrno>

namespace veskclient {

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

short poll_until(int fd, short events, int64_t deadline) {
  for (;;) {
    // Recomputed each round, so a signal that interrupts poll (EINTR) resumes with the time left,
    // not the full wait.
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return 0;
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

}  // namespace veskclient
