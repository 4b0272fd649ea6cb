#ifndef VESKHUB_SERVER_H
#define VESKHUB_SERVER_H

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include "net.h"

#include "clientconnection.h"
#include "router.h"

namespace veskhub {

/// A reader that falls this far behind is closed: some seconds of frames
/// at any rate a calculator link can produce, and small enough that
/// thousands of stuck readers cannot exhaust the machine.
constexpr size_t OUTBOUND_QUEUE_BOUND = 256 * 1024;

/// A bridge joins the moment it has connected; a connection that has sent
/// no join by now only holds a descriptor that a bridge could use.
constexpr int JOIN_TIMEOUT_S = 10;

/// The sockets around a HubRouter: accepts connections, feeds the router
/// what they send and writes what it delivers. One thread; every wait is a
/// readiness wait in the io_context.
class HubServer : public RouterSink {
 public:
  HubServer(asio::io_context& io, bool verbose);
  ~HubServer() override;
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  /// Opens the listening socket; false, with the reason in *err, when the
  /// address cannot be used or the port is taken.
  bool listen(const std::string& address, uint16_t port, std::string* err);

  /// The address and port actually listened on ("127.0.0.1:4295").
  std::string listening_on() const;

  /// Starts accepting. The io_context then runs until SIGINT or SIGTERM.
  void start();

  const HubStats& stats() const { return router_.stats(); }

  // RouterSink
  bool deliver(ConnId to, const uint8_t* bytes, size_t size) override;
  void close(ConnId id) override;
  void log(const std::string& line) override;
  void warn(const std::string& line) override;

 private:
  void accept_next();
  void on_accept(const error_code& ec, asio::ip::tcp::socket socket);
  void wait_readable(ConnId id, ClientConnection& c);
  void on_readable(ConnId id, const error_code& ec);
  void wait_writable(ConnId id, ClientConnection& c);
  void on_writable(ConnId id, const error_code& ec);
  void flush(ConnId id, ClientConnection& c);
  void flush_pending();
  void gone(ConnId id);
  void wait_signal();
  void sweep_unjoined();
  void stop();

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer accept_retry_;
  asio::steady_timer join_sweep_;
  bool accept_failing_ = false;
  bool verbose_;
  HubRouter router_;
  std::unordered_map<ConnId, std::unique_ptr<ClientConnection>> conns_;
  ConnId next_id_ = 1;
  // Connections with fresh output: written once the reads that are ready
  // have been routed, so that many messages for one reader share one write.
  std::vector<ConnId> to_flush_;
  bool flush_posted_ = false;
  // One read buffer for all connections: only the unfinished tail of a
  // message is kept per connection, by the router.
  std::array<uint8_t, 64 * 1024> readbuf_;
};

}  // namespace veskhub

#endif
