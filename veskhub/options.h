#ifndef VESKHUB_OPTIONS_H
#define VESKHUB_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veskhub {

constexpr uint16_t DEFAULT_PORT = 4295;
constexpr size_t MAX_NODE_NAME = 64;

struct HubOptions {
  /// Loopback unless the operator opens the hub to the network with -l.
  std::string address = "127.0.0.1";
  uint16_t port = DEFAULT_PORT;  // 0: any free port, reported at start
  bool verbose = false;
  /// The status server (--http); off unless an address is given.
  bool http = false;
  std::string http_address;
  uint16_t http_port = 0;
  /// Seconds between two counters lines in the log; 0 for none.
  unsigned status_interval = 0;
  /// The access configuration file; empty: every hub open, default caps.
  std::string config;
  /// NATS servers of the cluster this hub is a node of; none: a single hub.
  std::vector<std::string> nats;
  /// This node's name in logs and on the status page (the host name if empty).
  std::string node;
};

enum class OptionsResult { Run, Help, Version, Error };

/// Reads `veskhub [-l ADDRESS] [-p PORT] [-c FILE] [-v] [-h]` and their
/// long forms (--listen, --port, --config, --verbose, --help, --version). On Error, *err says
/// which argument is wrong, naming an option as the user wrote it.
OptionsResult parse_options(int argc, char** argv, HubOptions* out, std::string* err);

std::string usage_text();

/// Reads "ADDRESS:PORT" with a numeric IPv4 address or an IPv6 address in
/// brackets ("[::1]:8080").
bool parse_address_port(const std::string& text, std::string* address, uint16_t* port);

/// "veskhub VERSION", the answer to --version.
std::string version_text();

}  // namespace veskhub

#endif
