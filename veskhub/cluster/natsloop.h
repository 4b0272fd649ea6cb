#ifndef VESKHUB_CLUSTER_NATSLOOP_H
#define VESKHUB_CLUSTER_NATSLOOP_H

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include "net.h"

namespace veskhub {
namespace cluster {

/// Runs a NATS connection's socket on the hub's loop instead of on the
/// client's reader thread, and writes what the loop published in one turn
/// with one write: the client buffers each publish and asks for the socket
/// once, and the loop writes the buffer when it comes round. A node that
/// forwards many frames so makes one system call for a burst rather than
/// one per frame, and a lone frame still leaves within the same turn.
///
/// The client calls in from any of its threads (a reconnect, the pings,
/// the directory's writer); whatever does not come from the loop is posted
/// to it. The loop polls a duplicate of the client's socket, so that the
/// client closing its own descriptor never leaves the loop watching a
/// number that another socket may have been given meanwhile.
class NatsLoop : public std::enable_shared_from_this<NatsLoop> {
 public:
  static std::shared_ptr<NatsLoop> make(asio::io_context& io);
  ~NatsLoop();
  NatsLoop(const NatsLoop&) = delete;
  NatsLoop& operator=(const NatsLoop&) = delete;

  /// Makes connections made with `opts` run on this loop, which must live
  /// until they are destroyed.
  natsStatus install(natsOptions* opts);

  /// On the loop, once the connection is destroyed: nothing reaches it
  /// from here any more.
  void stop();

 private:
  explicit NatsLoop(asio::io_context& io) : io_(io) {}

  static natsStatus on_attach(void** user, void* loop, natsConnection* nc, natsSock fd);
  static natsStatus on_read(void* user, bool add);
  static natsStatus on_write(void* user, bool add);
  static natsStatus on_detach(void* user);

  /// Runs `f` now when called on the loop, else posts it there.
  template <typename F>
  void on_loop(F f);

  void adopt(natsConnection* nc, int fd);
  void drop();
  void pump_read();
  void pump_write();
  void wait_read();
  bool more_to_read();
  bool room_to_write();
  /// Runs `pump` once the socket is ready for `what` (`waiting` says a wait
  /// is on), and on the next turn too if `ready_now` says it is already.
  void watch(asio::posix::stream_descriptor::wait_type what, bool NatsLoop::*waiting,
             void (NatsLoop::*pump)(), bool (NatsLoop::*ready_now)());
  /// Whether the socket has something for `events` right now (poll, no wait).
  bool ready(short events) const;

  asio::io_context& io_;
  // Loop thread only.
  natsConnection* nc_ = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> sock_;
  uint64_t generation_ = 0;  // of sock_: waits on an earlier socket are stale
  bool reading_ = false, writing_ = false;
  bool read_waiting_ = false, write_waiting_ = false;
  bool hangup_told_ = false;  // the end of the stream was handed on once
  bool stopped_ = false;      // the connection is destroyed: no socket is taken any more
};

}  // namespace cluster
}  // namespace veskhub

#endif
