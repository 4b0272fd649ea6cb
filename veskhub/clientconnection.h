#ifndef VESKHUB_CLIENTCONNECTION_H
#define VESKHUB_CLIENTCONNECTION_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include "net.h"

#include "outqueue.h"
#include "peeraddress.h"

namespace veskhub {

/// One accepted socket, owned by its descriptor, and what waits to be
/// written to it. The socket is non-blocking: every read and write takes
/// what the kernel has at once, and the server waits for readiness, never
/// inside a call. Kept small: a hub holds thousands of these, most idle.
class ClientConnection {
 public:
  enum class Flush { Done, Blocked, Failed };

  ClientConnection(int fd, const asio::ip::tcp::endpoint& peer, size_t queue_bound)
      : fd_(fd), peer_(peer), out_(queue_bound) {}
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int fd() const { return fd_; }

  /// The far end, as accepted.
  const asio::ip::tcp::endpoint& peer() const { return peer_; }

  /// One read into `buf`: the byte count, 0 at the end of the stream, -1
  /// when nothing is there now, -2 when the connection has failed.
  ssize_t read(uint8_t* buf, size_t size);

  /// Queues bytes; false when the queue is full.
  bool queue(const uint8_t* bytes, size_t size) { return out_.append(bytes, size); }

  /// One write of everything queued: Done when the kernel took it all,
  /// Blocked when it took less (the rest stays queued).
  Flush flush();

  bool has_output() const { return !out_.empty(); }
  size_t queued() const { return out_.size(); }

  // Bookkeeping for the server, so that one connection is never flushed
  // twice in a turn and its write interest is changed only when it must.
  bool flush_scheduled = false;
  bool waiting_writable = false;   // a write blocked: output waits for writability
  bool watching_writable = false;  // the poller reports writability
  /// When it was accepted: it must join within JOIN_TIMEOUT_S.
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();

 private:
  int fd_;
  asio::ip::tcp::endpoint peer_;
  OutboundQueue out_;
};

/// Sets what every hub connection gets: non-blocking, no Nagle delay (a
/// frame is small and someone waits for it), keep-alive probes and a bound
/// on unacknowledged data, so that a vanished bridge is noticed, idle or
/// not, and its endpoint freed.
void configure_client_socket(int fd);

/// How long sent data may wait for an acknowledgement before the
/// connection is given up as dead.
constexpr unsigned USER_TIMEOUT_MS = 30000;

/// The far end of a connected socket; an empty endpoint when unknown.
asio::ip::tcp::endpoint peer_of(int fd);

/// "address:port" of an endpoint, for the log.
std::string peer_name(const asio::ip::tcp::endpoint& peer);

/// The far end's address, for the access rules and the caps per peer.
PeerAddress peer_address(const asio::ip::tcp::endpoint& peer);

}  // namespace veskhub

#endif
