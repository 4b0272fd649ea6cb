#ifndef VESKHUB_ACCESSCONFIG_H
#define VESKHUB_ACCESSCONFIG_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "peeraddress.h"

namespace veskhub {

/// Endpoints a virtual hub may have unless the configuration says
/// otherwise: far more than a classroom, far fewer than a flood.
constexpr size_t DEFAULT_MAX_ENDPOINTS = 4096;
/// Connections from one peer address: a classroom behind one NAT fits.
constexpr size_t DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 256;
/// Calculator IDs held in the whole process, counted once per endpoint that
/// announced one: the bound on what the ID tables can cost (some tens of
/// bytes each).
constexpr size_t DEFAULT_MAX_IDS = 262144;

/// Who may join one virtual hub, and how many may be in it.
struct HubRule {
  std::vector<Network> allow;  // empty: every address
  size_t max_endpoints = DEFAULT_MAX_ENDPOINTS;
  /// Names the rule in log lines: "hub \"lab\" (line 7)".
  std::string where;

  bool allows(const PeerAddress& a) const;
};

/// The access configuration of the hub: a rule per listed virtual hub, one
/// for the hubs not listed (or none: only listed hubs exist), and the caps
/// of the process. Default-constructed it is what the hub does without a
/// configuration file: every hub open to every address, the default caps.
struct AccessConfig {
  bool default_open = true;
  HubRule unlisted;  // for hubs not listed, when default_open
  std::string default_where = "default open (built in)";
  std::unordered_map<std::string, HubRule> hubs;
  size_t max_connections_per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
  size_t max_ids = DEFAULT_MAX_IDS;

  AccessConfig() { unlisted.where = default_where; }

  /// The rule for a hub name; null when the hub may not exist.
  const HubRule* rule_for(const std::string& hubname) const;
};

/// Reads the configuration text. False, with "line N: what is wrong" in
/// *err, for anything it does not know or that contradicts itself.
bool parse_access_config(const std::string& text, AccessConfig* out, std::string* err);

/// Reads the configuration file at `path`; *err starts with the path.
bool load_access_config(const std::string& path, AccessConfig* out, std::string* err);

}  // namespace veskhub

#endif
