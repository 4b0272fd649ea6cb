#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace veskhub {

namespace {

bool parse_port(const char* text, uint16_t* out) {
  unsigned long value = 0;
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return false;
  }
  *out = static_cast<uint16_t>(value);
  return true;
}

bool is_numeric_address(const std::string& text) {
  in6_addr buf;
  return inet_pton(AF_INET, text.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

}  // namespace

OptionsResult parse_options(int argc, char** argv, HubOptions* out, std::string* err) {
  opterr = 0;
  optind = 1;
  int opt;
  while ((opt = getopt(argc, argv, ":l:p:vh")) != -1) {
    switch (opt) {
      case 'l':
        // Numeric only: a host name could resolve to something other than
        // what the operator meant to expose.
        if (!is_numeric_address(optarg)) {
          *err = "bad listen address '" + std::string(optarg) +
                 "': give a numeric IPv4 or IPv6 address";
          return OptionsResult::Error;
        }
        out->address = optarg;
        break;
      case 'p':
        if (!parse_port(optarg, &out->port)) {
          *err = "bad port '" + std::string(optarg) + "': give a number from 0 to 65535";
          return OptionsResult::Error;
        }
        break;
      case 'v': out->verbose = true; break;
      case 'h': return OptionsResult::Help;
      case ':':
        *err = std::string("option -") + static_cast<char>(optopt) + " needs a value";
        return OptionsResult::Error;
      default:
        *err = std::string("unknown option -") + static_cast<char>(optopt);
        return OptionsResult::Error;
    }
  }
  if (optind < argc) {
    *err = "unexpected argument '" + std::string(argv[optind]) + "'";
    return OptionsResult::Error;
  }
  return OptionsResult::Run;
}

std::string usage_text() {
  return "usage: veskhub [-l ADDRESS] [-p PORT] [-v] [-h]\n"
         "  -l ADDRESS  listen on this numeric IPv4 or IPv6 address (default 127.0.0.1;\n"
         "              -l 0.0.0.0 takes connections on every IPv4 address)\n"
         "  -p PORT     TCP port to listen on (default 4295; 0 takes any free port)\n"
         "  -v          log every routed or dropped message, and the counters at exit\n"
         "  -h          show this help\n"
         "Logs go to standard error; SIGUSR1 logs the counters.\n";
}

}  // namespace veskhub
