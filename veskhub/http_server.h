#ifndef VESKHUB_HTTP_SERVER_H
#define VESKHUB_HTTP_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "hubrates.h"
#include "net.h"
#include "router.h"
#include "statusfacts.h"

namespace veskhub {

/// The status server's own bounds: whatever its clients do, it holds at
/// most this many descriptors and about this much memory, and the routing
/// never waits for it.
struct HttpLimits {
  size_t head_bytes = 8 * 1024;            // request line and headers together
  size_t connections = 64;                 // open at once, event streams aside
  size_t viewers = 32;                     // event streams open at once
  size_t viewer_queue_bytes = 256 * 1024;  // events a viewer has not taken
  std::chrono::seconds head_time{10};      // for the whole request head
  std::chrono::seconds write_time{30};     // for one response or event
};

/// Read-only HTTP on the hub's own io_context: the status page, the status
/// document, the event stream and the metrics. Requests are parsed by
/// Boost.Beast; one request per connection, GET only.
class HttpServer : public RouterObserver {
 public:
  /// `queued_bytes` tells how much waits in the bridges' outbound queues.
  HttpServer(asio::io_context& io, HubRouter& router, std::function<size_t()> queued_bytes,
             HttpLimits limits = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool listen(const std::string& address, uint16_t port, std::string* err);
  std::string listening_on() const;

  /// On a node of a cluster: what it knows of the cluster, asked for each
  /// document and each scrape.
  void set_cluster(std::function<ClusterFacts()> cluster) { cluster_ = std::move(cluster); }

  /// Starts accepting, and the once-a-second sample of the hubs' rates.
  void start();

  /// The facts for a document, as they stand now.
  StatusFacts facts() const;

  /// /status.json. With a thousand endpoints it takes the loop some
  /// milliseconds to make, so it is made at most once a second, however
  /// many pages ask; it is never older than that.
  const std::string& document();
  static constexpr std::chrono::milliseconds DOCUMENT_LIFETIME{1000};

  // RouterObserver: each becomes an event for the viewers, built only when
  // there are any.
  void endpoint_joined(const EndpointView& e) override;
  void endpoint_left(const EndpointView& e) override;
  void id_held(const EndpointView& e, CalcKey key, ConnId from) override;
  void id_taken(const EndpointView& e, CalcKey key, const std::string& endpoint,
                const std::string& node) override;

 private:
  class Session;
  friend class Session;

  void accept_next();
  void on_accept(const error_code& ec, asio::ip::tcp::socket socket);
  void tick();
  void publish(const char* event, const std::string& data);
  void forget(uint64_t id);

  HubRouter& router_;
  std::function<size_t()> queued_bytes_;
  std::function<ClusterFacts()> cluster_;
  HttpLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  asio::steady_timer ticker_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::time_t started_wall_ = std::time(nullptr);
  HubRates rates_;
  HttpCounters counters_;
  std::string document_;
  std::chrono::steady_clock::time_point document_made_;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_;
  uint64_t next_id_ = 1;
};

}  // namespace veskhub

#endif
