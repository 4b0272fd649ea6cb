// The access configuration parser on arbitrary text. Whatever it accepts
// must hold together: names as the log writes them read back as the same
// names, every network holds its own base address, every cap is in range,
// and the rule names that go into log lines are printable.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "accessconfig.h"
#include "logtext.h"

namespace {

void check_printable(const std::string& text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) abort();
  }
}

void check_rule(const veskhub::HubRule& rule) {
  if (rule.max_endpoints < 1 || rule.max_endpoints > 1000000) abort();
  check_printable(rule.where);
  for (const veskhub::Network& n : rule.allow) {
    if (n.prefix > 128 || !n.contains(n.base) || !rule.allows(n.base)) abort();
    veskhub::Network again;
    std::string err;
    if (!veskhub::parse_network(n.text(), &again, &err)) abort();
    if (again.base != n.base || again.prefix != n.prefix) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  veskhub::AccessConfig cfg;
  std::string err;
  if (!veskhub::parse_access_config(text, &cfg, &err)) {
    if (err.compare(0, 5, "line ") != 0 && err.find("'default closed'") == std::string::npos)
      abort();  // every mistake names its line, or is about the whole file
    return 0;
  }
  if (cfg.max_connections_per_address < 1 || cfg.max_ids < 1) abort();
  check_rule(cfg.unlisted);
  check_printable(cfg.default_where);
  for (const auto& h : cfg.hubs) {
    if (h.first.empty() || h.first.size() > 253) abort();
    if (cfg.rule_for(h.first) != &h.second) abort();
    check_rule(h.second);
    veskhub::AccessConfig again;
    if (!veskhub::parse_access_config("hub " + veskhub::quoted(h.first) + "\n", &again, &err))
      abort();
    if (again.hubs.size() != 1 || again.hubs.begin()->first != h.first) abort();
  }
  return 0;
}
