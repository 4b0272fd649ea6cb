#ifndef VESKHUB_CLUSTER_NATSLINK_H
#define VESKHUB_CLUSTER_NATSLINK_H

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "net.h"

#include "loopinbox.h"
#include "natsloop.h"

namespace veskhub {
namespace cluster {

/// A message from a subscription, copied out of the client's buffers.
struct NatsMessage {
  std::string subject;
  std::vector<uint8_t> data;
};

/// A change of the connection to the NATS cluster, for the log.
struct NatsEvent {
  enum class Kind { Disconnected, Reconnected, Closed } kind = Kind::Disconnected;
  std::string url;  // the server now connected to, on Reconnected
};

class NatsSubscription;
struct NatsDelivery;

/// One connection to a NATS cluster, shaped for a single-threaded hub:
/// - its own publishes never come back to it (no echo), so a node does not
///   see its own broadcasts;
/// - its socket is read and written on the loop (see NatsLoop): what the
///   loop publishes in one turn leaves in one write at the end of that
///   turn, rather than one write a publish or a flusher thread's pause
///   (a frame's latency is the hub's whole business);
/// - it reconnects to any member of the cluster for as long as it runs;
/// - everything the client's threads report reaches `io` through a
///   LoopInbox, so handlers run on the loop; the messages of every
///   subscription share one, so they are handled in the order the server
///   sent them.
/// Publish from the loop thread; it does not wait for the server.
class NatsConnection {
 public:
  /// Connects to the first of `urls` that answers; `name` is what the
  /// servers show for this client. Blocks for the connect: call it before
  /// the loop runs. Null, with the reason in *err, when none answers.
  static std::unique_ptr<NatsConnection> connect(asio::io_context& io,
                                                 const std::vector<std::string>& urls,
                                                 const std::string& name,
                                                 std::function<void(NatsEvent&)> on_event,
                                                 std::string* err);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  /// False when the client refused it (closed, or larger than a message
  /// may be). While the connection is being re-established the client
  /// keeps what is published and sends it once connected again.
  bool publish(const std::string& subject, const uint8_t* data, size_t size);

  /// Messages on `subject` (wildcards allowed) go to `handler` on the loop,
  /// with no limit on how many may wait. Null, with *err, on failure.
  std::unique_ptr<NatsSubscription> subscribe(const std::string& subject,
                                              std::function<void(NatsMessage&)> handler,
                                              std::string* err);

  /// Bytes published and not yet handed to the socket: none once the loop
  /// has finished the turn that published them (unless the socket is full).
  size_t unsent();

  /// How many servers of the cluster this client knows of.
  int server_count();

  /// The URL of the server connected to; empty while it reconnects.
  std::string connected_url();

  /// Closes the connection: what was not sent is dropped, and every call
  /// on it fails at once from now on, requests too, rather than waiting
  /// for an answer. Subscriptions and the bucket may still be destroyed
  /// after it.
  void close();

  natsConnection* handle() { return nc_; }

 private:
  struct Events {
    std::shared_ptr<LoopInbox<NatsEvent>> inbox;
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  NatsConnection() = default;
  static void on_disconnected(natsConnection* nc, void* closure);
  static void on_reconnected(natsConnection* nc, void* closure);
  static void on_closed(natsConnection* nc, void* closure);

  std::shared_ptr<NatsLoop> loop_;  // lives until the connection is destroyed
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  std::unique_ptr<Events> events_;
  std::shared_ptr<LoopInbox<NatsDelivery>> messages_;
};

/// A subscription whose handler runs on the loop. Unsubscribes when it
/// goes, and returns only once the client's thread is done with it.
class NatsSubscription {
 public:
  ~NatsSubscription();
  NatsSubscription(const NatsSubscription&) = delete;
  NatsSubscription& operator=(const NatsSubscription&) = delete;

  /// Messages the client dropped for this subscription (none, unless the
  /// process runs out of memory: pending limits are off).
  int64_t dropped();

 private:
  friend class NatsConnection;
  friend struct NatsDelivery;
  struct State : std::enable_shared_from_this<State> {
    std::function<void(NatsMessage&)> handler;
    bool closed = false;  // loop thread only: nothing is handled after
    std::shared_ptr<LoopInbox<NatsDelivery>> inbox;
    std::mutex mu;
    std::condition_variable cv;
    bool complete = false;
  };
  NatsSubscription() = default;
  static void on_message(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static void on_complete(void* closure);

  natsSubscription* sub_ = nullptr;
  std::shared_ptr<State> state_;
};

/// A message on its way to its subscription's handler.
struct NatsDelivery {
  std::shared_ptr<NatsSubscription::State> sub;
  NatsMessage msg;
};

/// The text of a NATS status with the client's last error, for a log line.
std::string nats_error(natsStatus s);

/// The client library's own state for the process: its threads and what
/// they still hold (messages delivered to a subscription that was closing,
/// timers). Going out of scope after the last connection, it waits for those
/// threads and frees the rest, so that the process ends with nothing of the
/// library still running or held.
class NatsLibrary {
 public:
  NatsLibrary() = default;
  ~NatsLibrary();
  NatsLibrary(const NatsLibrary&) = delete;
  NatsLibrary& operator=(const NatsLibrary&) = delete;
};

}  // namespace cluster
}  // namespace veskhub

#endif
