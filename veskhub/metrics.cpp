/*
 * Renders one set of status facts as Prometheus text. metrics_text walks the facts and feeds an
 * Exposition, which appends to a single string; family() sets the name that the following samples
 * are written under, so it has to come before them, and a family's samples must follow it
 * directly. Names from outside go through label_value before they reach a label. Only the biggest
 * hubs get series of their own and the others are summed, which bounds the per-hub output however
 * many hubs exist.
 */
#include "metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "nametext.h"

namespace veskhub {

namespace {

class Exposition {
 public:
  /// Starts a metric family: its help line and its type.
  void family(const char* name, const char* type, const char* help) {
    // The help text is written as given, so it must not contain a line break.
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    name_ = name;
  }
  // labels is the finished text between the braces, values already quoted and escaped; when it is
  // empty the braces are left out.
  void sample(uint64_t value, const std::string& labels = "") {
    // A 64-bit value has at most 20 digits, plus the terminator.
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    line(labels, text);
  }
  void sample_real(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", value);
    line("", text);
  }
  /// One family with one sample.
  void single(const char* name, const char* type, const char* help, uint64_t value) {
    family(name, type, help);
    sample(value);
  }
  // Moves the text out, so it is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  void line(const std::string& labels, const char* value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " ";
    out_ += value;
    out_ += "\n";
  }
  std::string out_;
  // A copy, because cluster_metrics passes a name that lives only for one turn of its loop.
  std::string name_;
};

std::string label(const char* key, const std::string& value) {
  return std::string(key) + "=" + label_value(value);
}

// One hub's totals for sorting. name is borrowed from the hub's view and is null in the sum of the
// remaining hubs, which is printed without a name.
struct HubLine {
  const std::string* name;
  size_t endpoints, calculators;
  uint32_t rate;
};

void cluster_metrics(Exposition& m, const ClusterFacts& c) {
  m.family("veskhub_cluster_node_info", "gauge", "This node of the cluster: its id and name.");
  // The value is a constant 1; the information is in the labels.
  m.sample(1, label("node", c.node_id) + "," + label("name", c.node_name));
  size_t up = 0;
  for (const auto& n : c.nodes) up += n.alive;
  m.family("veskhub_cluster_nodes", "gauge",
           "Other nodes heard of, by whether they are heard now.");
  m.sample(up, "state=\"up\"");
  // up counts a subset of the nodes, so this cannot wrap: 3 nodes with 2 alive give 2 up and 1
  // silent.
  m.sample(c.nodes.size() - up, "state=\"silent\"");
  m.single("veskhub_cluster_directory_available", "gauge",
           "1 while writes to the directory bucket go through.", c.directory_available);
  m.single("veskhub_cluster_directory_caught_up", "gauge",
           "1 once this node's copy of the directory has all the bucket held.", c.caught_up);
  // An empty server name stands for no connection; the comparison yields 0 or 1.
  m.single("veskhub_cluster_nats_connected", "gauge", "1 while connected to a NATS server.",
           !c.nats_server.empty());
  m.single("veskhub_cluster_remote_endpoints", "gauge", "Endpoints joined on other live nodes.",
           c.endpoints.size());
  for (const ClusterCounter& k : c.counters) {
    // A counter named "x" comes out as veskhub_cluster_x_total.
    std::string name = std::string("veskhub_cluster_") + k.name + "_total";
    m.single(name.c_str(), "counter", k.help, k.value);
  }
}

}  // namespace

std::string label_value(const std::string& name) {
  std::string out = "\"";
  // Escaping comes after display_name, so whatever that returns is still valid inside the quotes:
  // a"b becomes "a\"b". Backslash, quote and line break are the characters the format requires to
  // be escaped.
  for (char c : display_name(name)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string metrics_text(const StatusFacts& f) {
  const HubStats& s = f.router->stats();
  Exposition m;
  m.family("veskhub_uptime_seconds", "gauge", "Seconds since the hub started.");
  m.sample_real(f.uptime);
  m.single("veskhub_start_time_seconds", "gauge", "When the hub started, in Unix time.",
           static_cast<uint64_t>(f.started));
  m.single("veskhub_connections", "gauge", "Open bridge connections, joined or not.",
           f.router->connection_count());
  // Fetched once, so that the hub count here and the per-hub series below describe the same list.
  std::vector<HubRouter::HubView> hubs = f.router->hubs();
  m.single("veskhub_virtual_hubs", "gauge", "Virtual hubs with at least one endpoint.",
           hubs.size());
  m.single("veskhub_endpoints", "gauge", "Joined endpoints in all virtual hubs.",
           f.router->endpoint_count());
  m.single("veskhub_calculators", "gauge", "Calculator IDs held by joined endpoints.",
           f.router->calculator_count());
  m.single("veskhub_outbound_queue_bytes", "gauge",
           "Bytes queued for bridges that their sockets have not taken yet.",
           f.outbound_queue_bytes);

  m.single("veskhub_messages_total", "counter", "Whole messages read from all bridges.",
           s.messages);
  m.single("veskhub_joins_total", "counter", "Accepted joins.", s.joins);
  m.family("veskhub_leaves_total", "counter", "Endpoints gone, by why they went.");
  m.sample(s.replaced, "cause=\"replaced\"");
  m.sample(s.slow_consumers, "cause=\"slow_consumer\"");
  // Replaced and slow endpoints are counted in leaves too, so they are subtracted and the three
  // causes add up to it: 10 leaves, 3 replaced and 2 slow leave 5.
  m.sample(s.leaves - s.replaced - s.slow_consumers, "cause=\"other\"");
  m.family("veskhub_refused_total", "counter",
           "Connections closed for breaking the protocol, the rules or a cap, by cause.");
  m.sample(s.oversized, "cause=\"oversized\"");
  m.sample(s.refused_connections, "cause=\"address_cap\"");
  // Only oversized is part of refused. Connections over the address cap are counted apart, so
  // subtracting them as well would make this too small.
  m.sample(s.refused - s.oversized, "cause=\"other\"");
  m.single("veskhub_announcements_total", "counter", "Accepted calculator-ID announcements.",
           s.announcements);
  m.single("veskhub_id_moves_total", "counter",
           "Announcements that took an ID from another endpoint.", s.id_moves);
  m.family("veskhub_routed_total", "counter", "Messages routed, by type.");
  m.sample(s.frames_routed, "type=\"frame\"");
  m.sample(s.broadcasts_routed, "type=\"broadcast\"");
  m.single("veskhub_deliveries_total", "counter", "Copies of messages queued for a receiver.",
           s.deliveries);
  m.family("veskhub_dropped_total", "counter", "Messages dropped, by cause.");
  // Indexed by DropCause: drop_counts fills the array, and the loop takes each label from the same
  // index.
  uint64_t dropped[DROP_CAUSES];
  drop_counts(s, dropped);
  for (int i = 0; i < DROP_CAUSES; ++i)
    m.sample(dropped[i], label("cause", drop_cause_name(static_cast<DropCause>(i))));
  m.single("veskhub_received_bytes_total", "counter", "Bytes read from bridges.", s.bytes_received);
  m.single("veskhub_sent_bytes_total", "counter", "Bytes queued for bridges.", s.bytes_sent);

  // The biggest hubs by endpoints (then by name, so that ties stay put).
  std::vector<HubLine> lines;
  for (const auto& h : hubs) {
    size_t calculators = 0;
    for (const EndpointView& e : h.endpoints) calculators += e.ids().size();
    // The rate is 0 for a hub that joined since the last sample.
    lines.push_back({h.name, h.endpoints.size(), calculators, f.rates->last(*h.name)});
  }
  std::sort(lines.begin(), lines.end(), [](const HubLine& a, const HubLine& b) {
    return a.endpoints != b.endpoints ? a.endpoints > b.endpoints : *a.name < *b.name;
  });
  // With fewer hubs than the limit, top covers them all, the loop below does not run and the rest
  // stays at zero.
  size_t top = std::min(lines.size(), METRICS_TOP_HUBS);
  HubLine rest{nullptr, 0, 0, 0};
  for (size_t i = top; i < lines.size(); ++i) {
    rest.endpoints += lines[i].endpoints;
    rest.calculators += lines[i].calculators;
    rest.rate += lines[i].rate;
  }
  m.family("veskhub_hub_endpoints", "gauge", "Endpoints in each of the biggest virtual hubs.");
  // Each family needs its own pass over the top hubs: one loop writing all three values would put
  // samples under the wrong family name.
  for (size_t i = 0; i < top; ++i) m.sample(lines[i].endpoints, label("hub", *lines[i].name));
  m.family("veskhub_hub_calculators", "gauge",
           "Calculator IDs in each of the biggest virtual hubs.");
  for (size_t i = 0; i < top; ++i) m.sample(lines[i].calculators, label("hub", *lines[i].name));
  m.family("veskhub_hub_messages_per_second", "gauge",
           "Messages taken from the endpoints of each of the biggest virtual hubs in the last "
           "second.");
  for (size_t i = 0; i < top; ++i) m.sample(lines[i].rate, label("hub", *lines[i].name));
  // If the limit were 20, 25 hubs would give 5 here, and the next three values would be the sums
  // over those 5.
  m.single("veskhub_other_hubs", "gauge", "Virtual hubs without series of their own.",
           lines.size() - top);
  m.single("veskhub_other_hubs_endpoints", "gauge", "Endpoints in those hubs.", rest.endpoints);
  m.single("veskhub_other_hubs_calculators", "gauge", "Calculator IDs in those hubs.",
           rest.calculators);
  m.single("veskhub_other_hubs_messages_per_second", "gauge",
           "Messages taken from those hubs' endpoints in the last second.", rest.rate);

  // Outside a cluster these families are absent, not zero.
  if (f.cluster) cluster_metrics(m, *f.cluster);

  const HttpCounters& h = f.http;
  m.single("veskhub_http_connections", "gauge", "Open connections to the status server.",
           h.connections);
  m.single("veskhub_http_event_viewers", "gauge", "Open event streams.", h.viewers);
  m.single("veskhub_http_requests_total", "counter", "Request heads read by the status server.",
           h.requests);
  m.family("veskhub_http_refused_total", "counter",
           "Status-server connections closed for breaking a limit, by cause.");
  // Each cause has its own counter here, so nothing is subtracted.
  m.sample(h.refused_busy, "cause=\"busy\"");
  m.sample(h.refused_head, "cause=\"head_too_large\"");
  m.sample(h.timeouts, "cause=\"timeout\"");
  m.sample(h.bad_requests, "cause=\"bad_request\"");
  m.sample(h.viewers_dropped, "cause=\"slow_viewer\"");
  return m.take();
}

}  // namespace veskhub
