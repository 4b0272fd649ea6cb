/*
 * Ties one hub router to a NATS cluster and carries calls both ways between the router and its
 * cluster node. Once join() has connected and attached, what the router reports or asks goes to
 * node_, and what the node has to tell comes back through router_, mostly as plain forwarding.
 * Little is added on the way: a node id stands in where a node has no name, holders are copied out
 * into the caller's strings, and a signal logs the counters. The connection has to exist before
 * the node and outlive it.
 */
#include "hubcluster.h"

#include <unistd.h>

#include <cstdint>

namespace veskhub {
namespace cluster {

namespace {

std::string host_name() {
  char buf[256] = "";
  // The buffer starts zeroed and its last byte is not offered, so a name cut short at 255
  // characters still ends in a null.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::unique_ptr<HubCluster> HubCluster::join(asio::io_context& io, HubRouter& router,
                                             RouterSink& log, const Settings& settings,
                                             std::string* err) {
  // Owned from the start, so a failed connect destroys it again; the destructor therefore has to
  // cope with nats_ still being null.
  std::unique_ptr<HubCluster> c(new HubCluster(io, router, log));
  ClusterNode::Config cfg;
  // A new id for each join: a restarted process comes back as a different node, even under the
  // same name.
  cfg.node_id = make_node_id();
  cfg.name = settings.name.empty() ? host_name() : settings.name;
  HubCluster* self = c.get();
  c->nats_ = NatsConnection::connect(
      io, settings.urls, "veskhub " + cfg.node_id,
      [self](NatsEvent& e) {
        // The connection is made before the node, so an event may find no node yet; it is then
        // dropped.
        if (self->node_) self->node_->connection_event(e);
      },
      err);
  if (!c->nats_) return nullptr;
  c->node_ = std::make_unique<ClusterNode>(io, *c->nats_, cfg, c.get());
  // Attached only now, because the calls the router makes through this object use node_ without a
  // check.
  router.set_cluster(c.get());
  c->wait_signal();
  return c;
}

void HubCluster::wait_signal() {
  // One wait serves one signal, so the handler arms the next. life_ is tested before any member is
  // touched: a handler already queued without an error can still run after this object has gone.
  signals_.async_wait([this, life = std::weak_ptr<int>(life_)](const error_code& ec, int) {
    if (ec || life.expired()) return;
    log(describe_cluster_stats(node_->stats()));
    wait_signal();
  });
}

HubCluster::~HubCluster() {
  // Detached while node_ still exists; the members are destroyed only after this body.
  router_.set_cluster(nullptr);
  // Closed before the node goes, so that what the node undoes on its way
  // out (the bucket's watcher, a write still waiting for its answer) fails
  // at once: once the loop has stopped, no answer can be read any more.
  if (nats_) nats_->close();
}

ClusterFacts HubCluster::status() {
  ClusterFacts f;
  f.node_id = node_->node_id();
  f.node_name = node_->name();
  f.directory_available = node_->directory_available();
  f.caught_up = node_->caught_up();
  f.nats_server = nats_->connected_url();
  // One reading of the clock serves both lists, so nodes and endpoints are judged at the same
  // moment.
  auto now = ClusterDirectory::Clock::now();
  for (auto& n : node_->directory().nodes(now))
    f.nodes.push_back({std::move(n.id), std::move(n.name), n.alive, n.heard});
  // This node's own endpoints are left out, which needs f.node_id filled in by now.
  for (auto& e : node_->directory().endpoints(now))
    if (e.node != f.node_id)
      f.endpoints.push_back({std::move(e.hub), std::move(e.endpoint), std::move(e.node),
                             std::move(e.node_name), std::move(e.ids)});
  f.counters = cluster_counters(node_->stats());
  return f;
}

std::string HubCluster::name_of(const std::string& node) const {
  std::string name = node_->node_name(node);
  return name.empty() ? node : name;
}

void HubCluster::joined(const std::string& hub, const std::string& endpoint, ConnId conn,
                        const std::string& address) {
  node_->endpoint_joined(hub, endpoint, conn, address);
}

void HubCluster::left(const std::string& hub, const std::string& endpoint, ConnId conn,
                      const std::vector<CalcKey>& ids) {
  node_->endpoint_left(hub, endpoint, conn, ids);
}

void HubCluster::claimed(const std::string& hub, CalcKey id, const std::string& endpoint,
                         ConnId conn) {
  node_->id_claimed(hub, id, endpoint, conn);
}

bool HubCluster::id_elsewhere(const std::string& hub, CalcKey id, std::string* endpoint,
                              std::string* node) {
  const Holder* h = node_->remote_id_holder(hub, id);
  // The caller's strings stay untouched when nobody else holds the id.
  if (!h) return false;
  *endpoint = h->endpoint;
  *node = name_of(h->node);
  return true;
}

bool HubCluster::endpoint_elsewhere(const std::string& hub, const std::string& endpoint,
                                    std::string* address, std::string* node) {
  const Holder* h = node_->remote_endpoint_holder(hub, endpoint);
  if (!h) return false;
  *address = h->address;
  *node = name_of(h->node);
  return true;
}

size_t HubCluster::endpoints_elsewhere(const std::string& hub) {
  return node_->remote_endpoint_count(hub);
}

size_t HubCluster::ids_elsewhere() { return node_->remote_id_count(); }

// Follows the directory's availability at the moment of the call, so two calls may get different
// answers.
bool HubCluster::decides_returns() { return node_->directory_available(); }

bool HubCluster::forward_frame(const std::string& hub, CalcKey recipient, CalcKey sender,
                               ConnId conn, const std::string& endpoint,
                               const HubMessageView& msg) {
  return node_->forward_frame(hub, recipient, sender, conn, endpoint, msg);
}

void HubCluster::forward_broadcast(const std::string& hub, CalcKey sender, ConnId conn,
                                   const std::string& endpoint, const HubMessageView& msg) {
  node_->forward_broadcast(hub, sender, conn, endpoint, msg);
}

// From here on the calls run the other way, from the node into the router, and the router's answer
// goes back to the node.
bool HubCluster::remote_frame(const std::string& hub, CalcKey recipient,
                              const HubMessageView& msg) {
  return router_.remote_frame(hub, recipient, msg);
}

void HubCluster::remote_broadcast(const std::string& hub, const HubMessageView& msg) {
  router_.remote_broadcast(hub, msg);
}

void HubCluster::id_taken(const std::string& hub, CalcKey id, uint64_t conn, const Holder& by,
                          const std::string& node_name) {
  // Without a name the router is told the bare node id, the same fallback as in name_of().
  router_.remote_took_id(hub, id, conn, by.endpoint, node_name.empty() ? by.node : node_name);
}

void HubCluster::endpoint_taken(const std::string& hub, const std::string& endpoint, uint64_t conn,
                                const Holder& by, const std::string& node_name) {
  router_.remote_took_endpoint(hub, endpoint, conn, node_name.empty() ? by.node : node_name);
}

bool HubCluster::claims_id(const std::string& hub, CalcKey id, uint64_t conn, bool* holds) {
  return router_.claims_id(hub, id, conn, holds);
}

bool HubCluster::id_returned(const std::string& hub, CalcKey id, uint64_t conn) {
  return router_.remote_returned_id(hub, id, conn);
}

size_t HubCluster::directory_capacity() {
  // Every ID a node may hold, with as much room again for the endpoint
  // names: the ID cap bounds each node's memory, the copy included.
  size_t ids = router_.access().max_ids;
  // Doubling stops at the top instead of wrapping: a cap of 1000 gives 2000, SIZE_MAX / 2 still
  // fits as SIZE_MAX - 1, and one more would wrap to 0.
  return ids > SIZE_MAX / 2 ? SIZE_MAX : 2 * ids;
}

void HubCluster::log(const std::string& line) { log_.log(line); }

}  // namespace cluster
}  // namespace veskhub
