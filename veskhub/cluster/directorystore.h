#ifndef VESKHUB_CLUSTER_DIRECTORYSTORE_H
#define VESKHUB_CLUSTER_DIRECTORYSTORE_H

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "net.h"

#include "loopinbox.h"

namespace veskhub {
namespace cluster {

/// An entry of the bucket as its watcher saw it, or the mark that the
/// watcher has delivered every value the bucket held when it started.
struct StoreEntry {
  bool caught_up = false;
  std::string key, value;
  uint64_t revision = 0;
  bool deleted = false;  // a delete or purge
};

/// The outcome of one write.
struct StoreWrite {
  uint64_t tag = 0;
  std::string key;
  bool ok = false;
  uint64_t revision = 0;  // where the bucket ordered it, when ok
  /// A put not made because another write overtook it: `value` and
  /// `revision` are what the key holds.
  bool superseded = false;
  std::string value;
  std::string error;
};

/// Whether the bucket takes writes; reported on every change.
struct StoreState {
  bool available = false;
  std::string why;  // the failure, when not available
};

/// The directory bucket in JetStream, kept off the loop thread: its writes
/// are blocking requests of a millisecond or more, and its watcher has no
/// callback form. A writer thread opens (or creates) the bucket and does
/// the puts and updates in the order they were asked for, clears behind
/// them; a watcher thread follows every key. Results, entries and state
/// changes reach the loop through LoopInboxes.
///
/// A put that fails (no JetStream majority, a timeout) stays at the head
/// of the queue and is tried again until it is settled, so claims made
/// while the bucket is unavailable are written once it is back. A put
/// without an answer may have been applied all the same (the answer was
/// lost, or the request waited in a buffer), and another node may have
/// written the key after it: so the key is read back first, and the put is
/// done again only as a compare and swap, and only while the key holds
/// nobody or nothing newer than what was known when the put was asked
/// for. Another holder written later settles it as superseded. A compare
/// and swap of its own is tried once: its condition may no longer hold
/// later.
class DirectoryStore {
 public:
  struct Config {
    std::string bucket;
    int replicas = 1;
    int64_t request_timeout_ms = 2000;
    int64_t retry_ms = 250;
  };
  struct Handlers {
    std::function<void(StoreEntry&)> entry;
    std::function<void(StoreWrite&)> written;
    std::function<void(StoreState&)> state;
  };

  DirectoryStore(asio::io_context& io, natsConnection* nc, Config config, Handlers handlers);
  /// Stops both threads; waits at most for one request in flight.
  ~DirectoryStore();
  DirectoryStore(const DirectoryStore&) = delete;
  DirectoryStore& operator=(const DirectoryStore&) = delete;

  /// Queues a write of `value` under `key`, made when the key was known at
  /// `known_revision`; its outcome comes with `tag`.
  void put(std::string key, std::string value, uint64_t known_revision, uint64_t tag);
  /// Queues a write that happens only if `key` is still at `last_revision`.
  void update(std::string key, std::string value, uint64_t last_revision, uint64_t tag);
  /// Queues an update of `key` to nobody that waits behind every put and
  /// update, so that clearing many keys never delays a claim by more than
  /// one write. While the bucket does not answer, every clear queued is
  /// given up (and reported so).
  void clear(std::string key, uint64_t last_revision, uint64_t tag);

 private:
  struct Op {
    std::string key, value;
    bool swap = false;
    uint64_t last_revision = 0;  // a swap's condition; a put's known revision
    uint64_t tag = 0;
    bool unsure = false;  // a try of this put went unanswered
  };
  /// What one try at an op came to.
  struct Try {
    bool answered = false;  // the bucket spoke
    bool settled = false;   // the op leaves the queue, with `result`
    StoreWrite result;
    std::string error;
  };
  void enqueue(Op op, bool clear = false);
  Try write(Op& op);
  Try write_again(Op& op);
  void write_loop();
  void watch_loop();
  bool open_bucket(std::string* err);
  void set_available(bool available, const std::string& why);
  /// Waits for `ms` or until stopped; false once stopped.
  bool pause(std::unique_lock<std::mutex>& lock, int64_t ms);

  natsConnection* nc_;
  Config config_;
  std::shared_ptr<LoopInbox<StoreEntry>> entries_;
  std::shared_ptr<LoopInbox<StoreWrite>> written_;
  std::shared_ptr<LoopInbox<StoreState>> states_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Op> queue_;
  std::deque<Op> clears_;  // done only while queue_ is empty
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;  // set once by the writer, then read by the watcher
  kvWatcher* watcher_ = nullptr;
  bool available_ = false;  // writer thread only
  bool reported_ = false;

  std::thread writer_, watcher_thread_;
};

}  // namespace cluster
}  // namespace veskhub

#endif
