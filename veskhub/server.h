#ifndef VESKHUB_SERVER_H
#define VESKHUB_SERVER_H

#include <sys/epoll.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include "net.h"

#include "clientconnection.h"
#include "poller.h"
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
/// what they send and writes what it delivers. One thread, one io_context;
/// every wait is a readiness wait in it.
///
/// The connections are served in turns: each turn reads every connection
/// that is ready (each up to a budget, so that one busy sender cannot keep
/// the others waiting), routes what came, and only then writes each
/// connection with fresh output once, so that everything one turn brings
/// a reader leaves in one write.
class HubServer : public RouterSink {
 public:
  /// `config`: the access configuration file that SIGHUP reads again;
  /// empty when there is none.
  HubServer(asio::io_context& io, bool verbose, std::string config = "");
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

  /// The loop the hub runs on: anything else that shares it (timers,
  /// posted work, other listeners) runs on the hub's one thread.
  asio::io_context& io_context() { return io_; }
  /// For the status server, which watches the router and reads its tables.
  HubRouter& router() { return router_; }
  const HubStats& stats() const { return router_.stats(); }
  /// Bytes waiting in every connection's outbound queue.
  size_t queued_bytes() const;

  /// The connection behind a router id; null once it is gone.
  const ClientConnection* connection(ConnId id) const;

  // RouterSink
  bool deliver(ConnId to, const uint8_t* bytes, size_t size) override;
  void close(ConnId id) override;
  void log(const std::string& line) override;
  void warn(const std::string& line) override;

 private:
  void accept_next();
  void accept_ready();
  void add_connection(int fd);
  void wait_ready();
  void schedule_turn();
  void turn();
  void serve(const epoll_event& ev, bool* more);
  void read_from(ConnId id, bool* more);
  void flush_pending();
  void gone(ConnId id);
  void wait_signal();
  void reload();
  void sweep_unjoined();
  bool admit(ConnId id, const PeerAddress& address, const std::string& peer);
  bool make_room();
  void give_back_memory();
  void stop();

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  std::string config_path_;
  asio::steady_timer accept_retry_;
  asio::steady_timer join_sweep_;
  Poller poller_;
  bool accept_failing_ = false;
  bool verbose_;
  bool stopped_ = false;
  HubRouter router_;
  std::unordered_map<ConnId, std::unique_ptr<ClientConnection>> conns_;
  ConnId next_id_ = 1;

  /// Connections the descriptor limit leaves room for, and the last part
  /// of them kept for peers with few connections; 0 when unknown.
  size_t capacity_ = 0, reserve_ = 0;
  /// Connections not yet joined, oldest first; some may have joined or
  /// gone since (they are skipped), and the sweep rebuilds it.
  std::deque<ConnId> unjoined_;
  /// IDs and connections held at the high point since memory was last
  /// given back.
  size_t held_peak_ = 0;
  uint32_t reserve_log_ms_ = 0;
  uint64_t reserve_refusals_ = 0;

  bool waiting_ready_ = false;  // an async_wait on the poller is out
  bool turn_posted_ = false;
  bool in_turn_ = false;
  std::array<epoll_event, 1024> events_;
  // Connections with fresh output: written at the end of the turn, so that
  // many messages for one reader share one write.
  std::vector<ConnId> to_flush_;
  // One read buffer for all connections: only the unfinished tail of a
  // message is kept per connection, by the router.
  std::array<uint8_t, 64 * 1024> readbuf_;
};

}  // namespace veskhub

#endif
