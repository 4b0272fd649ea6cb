// What the status server makes of bytes from outside: request targets,
// names from bridges (and from other nodes of a cluster) in documents and
// metric labels, the --http value.
// Each must come out well-formed or be refused, never throw or misread.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "httproute.h"
#include "metrics.h"
#include "nametext.h"
#include "options.h"
#include "status_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  using namespace veskhub;

  route_for(bytes);

  // A name: its display form is UTF-8, its document carries it exactly.
  std::string display = display_name(bytes);
  if (!is_utf8(display)) abort();
  if (is_utf8(bytes) != (display == bytes)) abort();
  nlohmann::json doc = nlohmann::json::parse(json_text(name_json(bytes)));
  if (doc["hex"] != hex_text(bytes) || doc["text"] != display) abort();

  // A node of a cluster names itself, and its endpoints are named by their
  // bridges: the document carries both exactly, in a hub only it has.
  struct NoSink : RouterSink {
    bool deliver(ConnId, const uint8_t*, size_t) override { return true; }
    void close(ConnId) override {}
    void log(const std::string&) override {}
  } sink;
  HubRouter router(&sink, false);
  HubRates rates;
  StatusFacts facts;
  facts.router = &router;
  facts.rates = &rates;
  facts.cluster.emplace();
  facts.cluster->nodes.push_back({"0000000b", bytes, true, true});
  facts.cluster->endpoints.push_back({bytes, bytes, "0000000b", bytes, {1}});
  nlohmann::json whole = nlohmann::json::parse(json_text(status_document(facts)));
  const nlohmann::json& there = whole["hubs"][0]["endpoints"][0];
  if (there["name"]["hex"] != hex_text(bytes) || there["node"]["name"]["hex"] != hex_text(bytes) ||
      whole["cluster"]["nodes"][0]["name"]["hex"] != hex_text(bytes))
    abort();

  // A label value: quoted, one line, every backslash starting an escape.
  std::string label = label_value(bytes);
  if (label.size() < 2 || label.front() != '"' || label.back() != '"') abort();
  for (size_t i = 1; i + 1 < label.size(); ++i) {
    char c = label[i];
    if (c == '\n' || c == '"') abort();
    if (c == '\\') {
      char next = label[++i];
      if (i + 1 >= label.size() || (next != '\\' && next != '"' && next != 'n')) abort();
    }
  }

  std::string address;
  uint16_t port = 0;
  if (parse_address_port(bytes, &address, &port)) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, address.c_str(), buf) != 1 &&
        inet_pton(AF_INET6, address.c_str(), buf) != 1)
      abort();
  }
  return 0;
}
