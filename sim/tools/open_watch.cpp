/*
 * Counts opens of one path through a non-blocking inotify descriptor that start() sets up and
 * opens() drains.
 */
#include "open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesksim {

bool OpenWatch::start(const std::string& path, std::string* err) {
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid() || inotify_add_watch(fd.get(), path.c_str(), IN_OPEN) < 0) {
    *err = "cannot watch " + path + ": " + strerror(errno);
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

int OpenWatch::opens() {
  alignas(inotify_event) char buf[4096];
  int n = 0;
  for (;;) {
    ssize_t got = read(fd_.get(), buf, sizeof buf);
    // An empty queue makes read() fail with EAGAIN, which ends the count.
    if (got <= 0) return n;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->mask & IN_OPEN) ++n;
      // A name of len bytes may follow the fixed part, so the step must include it.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace vesksim
