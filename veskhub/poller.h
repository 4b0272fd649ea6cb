#ifndef VESKHUB_POLLER_H
#define VESKHUB_POLLER_H

#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include "net.h"

namespace veskhub {

/// The readiness of every connection, from one epoll instance of the hub's
/// own whose descriptor the io_context watches. Each connection is
/// registered once, level-triggered, and asked about once a turn for all
/// connections together; Asio's reactor would instead re-arm a descriptor
/// for every wait and hand over a bounded batch of events per wake-up.
class Poller {
 public:
  explicit Poller(asio::io_context& io) : descriptor_(io) {}

  /// Creates the epoll instance; false, with the reason in *err, when the
  /// system has none to give.
  bool open(std::string* err);

  /// Watches `fd` for input, with `key` in its events. False when the
  /// kernel refuses (out of memory or of watches).
  bool add(int fd, uint64_t key);

  /// Adds or removes interest in `fd` becoming writable.
  void watch_writable(int fd, uint64_t key, bool on);

  /// The events ready now, without waiting: at most `max` of them.
  int ready(epoll_event* events, int max);

  /// Calls `handler(error_code)` once some descriptor is ready.
  template <typename Handler>
  void async_wait(Handler&& handler) {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           std::forward<Handler>(handler));
  }

  void close();

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace veskhub

#endif
