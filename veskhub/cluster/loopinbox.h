#ifndef VESKHUB_CLUSTER_LOOPINBOX_H
#define VESKHUB_CLUSTER_LOOPINBOX_H

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include "net.h"

namespace veskhub {
namespace cluster {

/// The one way from the NATS client's threads into the hub's loop: any
/// thread pushes, and the loop handles what came in batches, one posted
/// handler for everything that arrived while the previous batch waited.
/// The router stays single-threaded and a burst costs one wake-up.
template <typename T>
class LoopInbox : public std::enable_shared_from_this<LoopInbox<T>> {
 public:
  using Handler = std::function<void(T&)>;

  static std::shared_ptr<LoopInbox> make(asio::io_context& io, Handler handler) {
    return std::shared_ptr<LoopInbox>(new LoopInbox(io, std::move(handler)));
  }

  /// From any thread.
  void push(T item) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      first = queue_.empty();
      queue_.push_back(std::move(item));
    }
    if (first) asio::post(io_, [self = this->shared_from_this()] { self->drain(); });
  }

  asio::io_context& io() { return io_; }

  /// On the loop: nothing is handled from now on, and what waits is
  /// dropped (items may hold what holds this inbox).
  void close() {
    closed_ = true;
    std::vector<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropped.swap(queue_);
    }
  }

 private:
  LoopInbox(asio::io_context& io, Handler handler) : io_(io), handler_(std::move(handler)) {}

  void drain() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch_.swap(queue_);
    }
    for (T& item : batch_) {
      if (closed_) break;
      handler_(item);
    }
    batch_.clear();
  }

  asio::io_context& io_;
  Handler handler_;
  bool closed_ = false;  // loop thread only
  std::mutex mu_;
  std::vector<T> queue_;  // guarded by mu_
  std::vector<T> batch_;  // loop thread only
};

}  // namespace cluster
}  // namespace veskhub

#endif
