#include "status_json.h"

#include <algorithm>

#include "hubmessage.h"
#include "nametext.h"

namespace veskhub {

using nlohmann::json;

namespace {

/// Every cause, or with `nonzero_only` those that happened: an endpoint's
/// list is mostly empty, and a thousand of them make the document.
json drops_json(const uint64_t (&dropped)[DROP_CAUSES], bool nonzero_only) {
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
  if (with_hub) out["hub"] = name_json(e.hub());
  return out;
}

json totals_json(const StatusFacts& f) {
  const HubStats& s = f.router->stats();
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

json status_document(const StatusFacts& f) {
  std::vector<HubRouter::HubView> hubs = f.router->hubs();
  std::sort(hubs.begin(), hubs.end(), [](const HubRouter::HubView& a, const HubRouter::HubView& b) {
    return *a.name < *b.name;
  });
  json hubs_json = json::array();
  for (auto& h : hubs) {
    std::sort(h.endpoints.begin(), h.endpoints.end(),
              [](const EndpointView& a, const EndpointView& b) { return a.name() < b.name(); });
    json endpoints = json::array();
    size_t calculators = 0;
    for (const EndpointView& e : h.endpoints) {
      endpoints.push_back(endpoint_json(e, false));
      calculators += e.ids().size();
    }
    const auto& rates = f.rates->rates(*h.name);
    hubs_json.push_back({{"name", name_json(*h.name)},
                         {"messages", h.messages},
                         {"calculators", calculators},
                         {"rates", json(std::vector<uint32_t>(rates.begin(), rates.end()))},
                         {"endpoints", std::move(endpoints)}});
  }
  return {{"node", nullptr},
          {"started", static_cast<int64_t>(f.started)},
          {"now", static_cast<int64_t>(f.now)},
          {"uptime", f.uptime},
          {"totals", totals_json(f)},
          {"hubs", std::move(hubs_json)}};
}

std::string json_text(const json& doc) {
  // Every name is made valid UTF-8 before it goes in; replacing what is not
  // is the second line of defence that keeps a dump from throwing.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace veskhub
