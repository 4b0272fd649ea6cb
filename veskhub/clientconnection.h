#ifndef VESKHUB_CLIENTCONNECTION_H
#define VESKHUB_CLIENTCONNECTION_H

#include <chrono>
#include "net.h"

#include "outqueue.h"

namespace veskhub {

/// One accepted socket and what waits to be written to it. The socket is
/// non-blocking: every read and write takes what the kernel has at once,
/// and the server waits for readiness, never inside a call.
class ClientConnection {
 public:
  enum class Flush { Done, Blocked, Failed };

  ClientConnection(asio::ip::tcp::socket socket, size_t queue_bound);

  asio::ip::tcp::socket& socket() { return socket_; }

  /// Queues bytes; false when the queue is full.
  bool queue(const uint8_t* bytes, size_t size) { return out_.append(bytes, size); }

  /// Writes queued bytes until the queue is empty or the kernel takes no more.
  Flush flush();

  bool has_output() const { return !out_.empty(); }

  // Bookkeeping for the server, so that one connection is never flushed or
  // waited on twice at once.
  bool flush_scheduled = false;
  bool waiting_writable = false;
  /// When it was accepted: it must join within JOIN_TIMEOUT_S.
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();

 private:
  asio::ip::tcp::socket socket_;
  OutboundQueue out_;
};

/// Sets what every hub connection gets: non-blocking, no Nagle delay (a
/// frame is small and someone waits for it), and keep-alive probes so that
/// a vanished bridge is noticed and its endpoint freed.
void configure_client_socket(asio::ip::tcp::socket& socket);

/// "address:port" of the far end, for the log.
std::string peer_name(const asio::ip::tcp::socket& socket);

}  // namespace veskhub

#endif
