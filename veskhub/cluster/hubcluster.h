#ifndef VESKHUB_CLUSTER_HUBCLUSTER_H
#define VESKHUB_CLUSTER_HUBCLUSTER_H

#include <memory>
#include <string>
#include <vector>
#include "net.h"

#include "clusternode.h"
#include "natslink.h"
#include "router.h"

namespace veskhub {
namespace cluster {

/// A router made one node of a cluster: the NATS connection, the cluster
/// node, and the two-way translation between the router's calls and the
/// node's. Leaves the router as a single hub again when it goes.
class HubCluster : public RouterCluster, public ClusterPort {
 public:
  struct Settings {
    std::vector<std::string> urls;  // NATS servers, any member of the cluster
    std::string name;               // this node in logs; the host name if empty
  };

  /// Connects (blocking: call it before the loop runs) and attaches to
  /// `router`. Null, with the reason in *err, when no server answers.
  static std::unique_ptr<HubCluster> join(asio::io_context& io, HubRouter& router, RouterSink& log,
                                          const Settings& settings, std::string* err);
  ~HubCluster() override;

  ClusterNode& node() { return *node_; }

  /// The cluster as this node knows it now, for the status page.
  ClusterFacts status();

  // RouterCluster
  void joined(const std::string& hub, const std::string& endpoint, ConnId conn,
              const std::string& address) override;
  void left(const std::string& hub, const std::string& endpoint, ConnId conn,
            const std::vector<CalcKey>& ids) override;
  void claimed(const std::string& hub, CalcKey id, const std::string& endpoint,
               ConnId conn) override;
  bool id_elsewhere(const std::string& hub, CalcKey id, std::string* endpoint,
                    std::string* node) override;
  bool endpoint_elsewhere(const std::string& hub, const std::string& endpoint, std::string* address,
                          std::string* node) override;
  size_t endpoints_elsewhere(const std::string& hub) override;
  size_t ids_elsewhere() override;
  bool decides_returns() override;
  bool forward_frame(const std::string& hub, CalcKey recipient, CalcKey sender, ConnId conn,
                     const std::string& endpoint, const HubMessageView& msg) override;
  void forward_broadcast(const std::string& hub, CalcKey sender, ConnId conn,
                         const std::string& endpoint, const HubMessageView& msg) override;

  // ClusterPort
  bool remote_frame(const std::string& hub, CalcKey recipient, const HubMessageView& msg) override;
  void remote_broadcast(const std::string& hub, const HubMessageView& msg) override;
  void id_taken(const std::string& hub, CalcKey id, uint64_t conn, const Holder& by,
                const std::string& node_name) override;
  void endpoint_taken(const std::string& hub, const std::string& endpoint, uint64_t conn,
                      const Holder& by, const std::string& node_name) override;
  bool claims_id(const std::string& hub, CalcKey id, uint64_t conn, bool* holds) override;
  bool id_returned(const std::string& hub, CalcKey id, uint64_t conn) override;
  size_t directory_capacity() override;
  void log(const std::string& line) override;

 private:
  HubCluster(asio::io_context& io, HubRouter& router, RouterSink& log)
      : router_(router), log_(log), signals_(io, SIGUSR1) {}
  void wait_signal();
  /// A node's name for the log: the one it gives, or its id.
  std::string name_of(const std::string& node) const;

  HubRouter& router_;
  RouterSink& log_;
  asio::signal_set signals_;  // SIGUSR1: the cluster's counters, after the hub's
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // expires with this
  std::unique_ptr<NatsConnection> nats_;
  std::unique_ptr<ClusterNode> node_;  // after nats_: it goes first
};

}  // namespace cluster
}  // namespace veskhub

#endif
