/*
 * Turns the router's live state and the cluster facts into the JSON that the status side serves.
 * status_document merges this node's hubs with the endpoints held on other nodes, and builds its
 * parts through the smaller functions, which also serve the join and tick events. Names pass
 * through name_json, so bytes that are not UTF-8 still reach the reader as hex. Lists are sorted
 * on copies or on pointers, which leaves the router and the facts unchanged. json_text is the last
 * step, from document to string.
 */
#include "status_json.h"

#include <algorithm>
#include <map>

#include "hubmessage.h"
#include "nametext.h"

namespace veskhub {

using nlohmann::json;

namespace {

/// Every cause, or with `nonzero_only` those that happened: an endpoint's
/// list is mostly empty, and a thousand of them make the document.
json drops_json(const uint64_t (&dropped)[DROP_CAUSES], bool nonzero_only) {
  // Made an object from the start: a default json is null, and with no drops to list the result
  // would be null rather than {}.
  json out = json::object();
  for (int i = 0; i < DROP_CAUSES; ++i)
    if (dropped[i] || !nonzero_only) out[drop_cause_name(static_cast<DropCause>(i))] = dropped[i];
  return out;
}

}  // namespace

json name_json(const std::string& name) {
  bool utf8 = is_utf8(name);
  return {{"text", utf8 ? name : display_name(name)}, {"hex", hex_text(name)}, {"utf8", utf8}};
}

json endpoint_json(const EndpointView& e, bool with_hub) {
  const EndpointCounters& n = e.counters();
  json ids = json::array();
  // Sorted in a copy, so that the same set of IDs gives the same text whatever order the endpoint
  // keeps them in.
  std::vector<CalcKey> sorted = e.ids();
  std::sort(sorted.begin(), sorted.end());
  for (CalcKey k : sorted) ids.push_back(calcid_text(k));
  json out = {{"id", e.id()},
              {"name", name_json(e.name())},
              {"peer", e.peer()},
              // Which node holds the endpoint when hubs form a cluster; null is
              // this one.
              {"node", nullptr},
              {"joined", static_cast<int64_t>(e.joined_at())},
              {"ids", std::move(ids)},
              {"frames_in", n.frames_in},
              {"frames_out", n.frames_out},
              {"broadcasts_in", n.broadcasts_in},
              {"broadcasts_out", n.broadcasts_out},
              {"bytes_in", n.bytes_in},
              {"bytes_out", n.bytes_out},
              {"dropped", drops_json(n.dropped, true)}};
  // status_document leaves this out because the row already sits inside its hub; an endpoint sent
  // on its own needs it.
  if (with_hub) out["hub"] = name_json(e.hub());
  return out;
}

json totals_json(const StatusFacts& f) {
  const HubStats& s = f.router->stats();
  // Not initialised here: drop_counts has to write each slot before drops_json reads it, and with
  // `nonzero_only` false the zeros are listed too.
  uint64_t dropped[DROP_CAUSES];
  drop_counts(s, dropped);
  return {{"connections", f.router->connection_count()},
          {"endpoints", f.router->endpoint_count()},
          {"calculators", f.router->calculator_count()},
          {"messages", s.messages},
          {"joins", s.joins},
          {"leaves", s.leaves},
          {"refused", s.refused},
          {"announcements", s.announcements},
          {"id_moves", s.id_moves},
          {"frames", s.frames_routed},
          {"broadcasts", s.broadcasts_routed},
          {"deliveries", s.deliveries},
          {"bytes_in", s.bytes_received},
          {"bytes_out", s.bytes_sent},
          {"outbound_queue_bytes", f.outbound_queue_bytes},
          {"dropped", drops_json(dropped, false)}};
}

namespace {

/// A node of the cluster: its id for this run and the name it goes by.
json node_json(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name_json(name)}};
}

/// An endpoint on another node: what the directory tells of it.
json remote_endpoint_json(const ClusterFacts::Endpoint& e) {
  std::vector<CalcKey> sorted = e.ids;
  std::sort(sorted.begin(), sorted.end());
  json ids = json::array();
  for (CalcKey k : sorted) ids.push_back(calcid_text(k));
  // The reverse of a row from endpoint_json: there "id" is set and "node" is null, here "id" is
  // null and "node" is an object, so a reader can tell the two apart by either.
  return {{"id", nullptr},
          {"name", name_json(e.name)},
          {"node", node_json(e.node_id, e.node_name)},
          {"ids", std::move(ids)}};
}

}  // namespace

json cluster_json(const ClusterFacts& c) {
  std::vector<const ClusterFacts::Node*> nodes;
  for (const auto& n : c.nodes) nodes.push_back(&n);
  // Nodes that share a name fall back to their id, which keeps their order the same from one
  // document to the next.
  std::sort(nodes.begin(), nodes.end(), [](const auto* a, const auto* b) {
    return a->name != b->name ? a->name < b->name : a->id < b->id;
  });
  json nodes_json = json::array();
  for (const auto* n : nodes) {
    json row = node_json(n->id, n->name);
    row["alive"] = n->alive;
    row["heard"] = n->heard;
    nodes_json.push_back(std::move(row));
  }
  // Keyed by name, so counter names must be distinct: a second one with the same name would
  // overwrite the first.
  json counters = json::object();
  for (const ClusterCounter& k : c.counters) counters[k.name] = k.value;
  return {{"directory", {{"available", c.directory_available}, {"caught_up", c.caught_up}}},
          {"nats",
           {{"connected", !c.nats_server.empty()},
            {"server", c.nats_server.empty() ? json(nullptr) : json(c.nats_server)}}},
          {"nodes", std::move(nodes_json)},
          {"endpoints_elsewhere", c.endpoints.size()},
          {"counters", std::move(counters)}};
}

// Merges two sources by hub name. With hubs a and c here and endpoints elsewhere in b and c,
// `names` becomes a, c, then b with a null view, and is sorted to a, b, c. Hub b then lists remote
// endpoints only, and c its own followed by the remote ones.
json status_document(const StatusFacts& f) {
  std::vector<HubRouter::HubView> hubs = f.router->hubs();
  auto by_name = [](const HubRouter::HubView& a, const HubRouter::HubView& b) {
    return *a.name < *b.name;
  };
  std::sort(hubs.begin(), hubs.end(), by_name);
  // The endpoints other nodes hold, by hub: beside those here, and a hub
  // of their own where this node has none.
  std::map<std::string, std::vector<const ClusterFacts::Endpoint*>> elsewhere;
  if (f.cluster)
    for (const auto& e : f.cluster->endpoints) elsewhere[e.hub].push_back(&e);
  // Points into `hubs` and `elsewhere`, so neither may gain, lose or reorder elements from here
  // on. Sorting the vectors inside `elsewhere` below is harmless, as its keys stay put.
  std::vector<std::pair<const std::string*, const HubRouter::HubView*>> names;
  for (const auto& h : hubs) names.emplace_back(h.name, &h);
  // The binary search relies on `hubs` being sorted with the same by_name; the probe's other
  // fields are never compared.
  for (const auto& r : elsewhere)
    if (!std::binary_search(hubs.begin(), hubs.end(), HubRouter::HubView{&r.first, 0, {}}, by_name))
      names.emplace_back(&r.first, nullptr);
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  json hubs_json = json::array();
  for (auto& [name, h] : names) {
    std::vector<EndpointView> here = h ? h->endpoints : std::vector<EndpointView>();
    std::sort(here.begin(), here.end(),
              [](const EndpointView& a, const EndpointView& b) { return a.name() < b.name(); });
    json endpoints = json::array();
    // Sums the IDs of both kinds of row: two held here and three elsewhere give 5. "messages"
    // below comes from this node's view alone, so it is 0 for a hub held only elsewhere.
    size_t calculators = 0;
    for (const EndpointView& e : here) {
      endpoints.push_back(endpoint_json(e, false));
      calculators += e.ids().size();
    }
    auto r = elsewhere.find(*name);
    if (r != elsewhere.end()) {
      std::sort(r->second.begin(), r->second.end(),
                [](const auto* a, const auto* b) { return a->name < b->name; });
      for (const auto* e : r->second) {
        endpoints.push_back(remote_endpoint_json(*e));
        calculators += e->ids.size();
      }
    }
    // Asked for hubs without a local view as well, so the lookup has to accept a name this router
    // does not hold.
    const auto& rates = f.rates->rates(*name);
    hubs_json.push_back({{"name", name_json(*name)},
                         {"messages", h ? h->messages : 0},
                         {"calculators", calculators},
                         {"rates", json(std::vector<uint32_t>(rates.begin(), rates.end()))},
                         {"endpoints", std::move(endpoints)}});
  }
  json doc = {{"node", f.cluster ? node_json(f.cluster->node_id, f.cluster->node_name) : nullptr},
              {"started", static_cast<int64_t>(f.started)},
              {"now", static_cast<int64_t>(f.now)},
              {"uptime", f.uptime},
              {"totals", totals_json(f)},
              {"hubs", std::move(hubs_json)}};
  if (f.cluster) doc["cluster"] = cluster_json(*f.cluster);
  return doc;
}

// The replace handler also covers strings that go in without name_json, such as an endpoint's peer
// or a node's id: invalid bytes come out as U+FFFD.
std::string json_text(const json& doc) {
  // Every name is made valid UTF-8 before it goes in; replacing what is not
  // is the second line of defence that keeps a dump from throwing.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace veskhub
