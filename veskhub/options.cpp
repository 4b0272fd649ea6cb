#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace veskhub {

namespace {

/// Options with no short letter get an id above every character.
enum LongOnly : int { OPT_VERSION = 256, OPT_HTTP, OPT_STATUS_INTERVAL, OPT_NODE };

/// Every option once: the short letter (or long-only id), the long name,
/// and whether it takes a value. The getopt tables are made from this one.
struct OptionName {
  int id;
  const char* long_name;
  bool takes_value;
};

constexpr OptionName OPTION_NAMES[] = {
    {'l', "listen", true},    {'p', "port", true},
    {'c', "config", true},    {'v', "verbose", false},
    {'h', "help", false},     {OPT_VERSION, "version", false},
    {OPT_HTTP, "http", true}, {OPT_STATUS_INTERVAL, "status-interval", true},
    {'N', "nats", true},      {OPT_NODE, "node", true},
};

std::string short_options() {
  // '+': the options come first, so that the word getopt is reading is
  // always argv[optind]; ':': a missing value is told apart from an
  // unknown option.
  std::string text = "+:";
  for (const OptionName& o : OPTION_NAMES) {
    if (o.id > 255) continue;
    text += static_cast<char>(o.id);
    if (o.takes_value) text += ':';
  }
  return text;
}

std::vector<option> long_options() {
  std::vector<option> table;
  for (const OptionName& o : OPTION_NAMES)
    table.push_back({o.long_name, o.takes_value ? required_argument : no_argument, nullptr, o.id});
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

bool is_long(const char* word) { return strncmp(word, "--", 2) == 0; }

/// The option getopt refused in `word`, as the user wrote it: "--name" for
/// a long one (without any "=value"), "-x" for a short one.
std::string refused_option(const char* word) {
  if (is_long(word)) return std::string(word, strcspn(word, "="));
  return std::string("-") + static_cast<char>(optopt);
}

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

/// Splits a comma-separated list of NATS server URLs. False for an empty
/// entry, or bytes that have no place in a URL.
bool parse_nats_urls(const char* text, std::vector<std::string>* out) {
  out->clear();
  std::string url;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (url.empty()) return false;
      out->push_back(url);
      url.clear();
      if (*p == '\0') return true;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c >= 0x7f) return false;
    url += *p;
  }
}

/// A node's name: printable ASCII, so that it can go into a log line as it is.
bool valid_node_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_NODE_NAME) return false;
  for (unsigned char c : name)
    if (c < ' ' || c >= 0x7f) return false;
  return true;
}

bool is_numeric_address(const std::string& text) {
  in6_addr buf;
  return inet_pton(AF_INET, text.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

/// A whole number of seconds from 1 to a day.
bool parse_interval(const char* text, unsigned* out) {
  unsigned value = 0;
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > 86400) return false;
  }
  *out = value;
  return value > 0;
}

}  // namespace

bool parse_address_port(const std::string& text, std::string* address, uint16_t* port) {
  size_t colon;
  std::string host;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    colon = close + 1;
    in6_addr buf;
    if (inet_pton(AF_INET6, host.c_str(), &buf) != 1) return false;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
    in_addr buf;
    if (inet_pton(AF_INET, host.c_str(), &buf) != 1) return false;
  }
  if (!parse_port(text.c_str() + colon + 1, port)) return false;
  *address = host;
  return true;
}

OptionsResult parse_options(int argc, char** argv, HubOptions* out, std::string* err) {
  const std::string shorts = short_options();
  const std::vector<option> longs = long_options();
  opterr = 0;
  optind = 0;  // also forgets where an earlier parse stopped inside a word
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const char* word = at < argc ? argv[at] : "";
    int opt = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (opt == -1) break;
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
      case 'c':
        if (!*optarg) {
          *err = "option " + refused_option(word) + " needs a file name";
          return OptionsResult::Error;
        }
        out->config = optarg;
        break;
      case 'v': out->verbose = true; break;
      case OPT_HTTP:
        if (!parse_address_port(optarg, &out->http_address, &out->http_port)) {
          *err = "bad status address '" + std::string(optarg) +
                 "': give ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080";
          return OptionsResult::Error;
        }
        out->http = true;
        break;
      case 'N':
        if (!parse_nats_urls(optarg, &out->nats)) {
          *err = "bad NATS server list '" + std::string(optarg) +
                 "': give URLs separated by commas, such as nats://10.0.0.1:4222";
          return OptionsResult::Error;
        }
        break;
      case OPT_NODE:
        if (!valid_node_name(optarg)) {
          *err = "bad node name '" + std::string(optarg) + "': give 1 to " +
                 std::to_string(MAX_NODE_NAME) + " printable characters";
          return OptionsResult::Error;
        }
        out->node = optarg;
        break;
      case OPT_STATUS_INTERVAL:
        if (!parse_interval(optarg, &out->status_interval)) {
          *err = "bad status interval '" + std::string(optarg) +
                 "': give a number of seconds from 1 to 86400";
          return OptionsResult::Error;
        }
        break;
      case 'h': return OptionsResult::Help;
      case OPT_VERSION: return OptionsResult::Version;
      case ':':
        *err = "option " + refused_option(word) + " needs a value";
        return OptionsResult::Error;
      default:
        // A known long option given a value it does not take comes here
        // too, with optopt set to it.
        *err = (is_long(word) && optopt != 0 ? "option " + refused_option(word) + " takes no value"
                                             : "unknown option " + refused_option(word));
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
  return "usage: veskhub [-l ADDRESS] [-p PORT] [-c FILE] [-v] [-h] [--version]\n"
         "               [--http ADDRESS:PORT] [--status-interval SECONDS]\n"
         "               [-N URL[,URL...]] [--node NAME]\n"
         "  -l, --listen ADDRESS  listen on this numeric IPv4 or IPv6 address\n"
         "                        (default 127.0.0.1; -l 0.0.0.0 takes connections\n"
         "                        on every IPv4 address)\n"
         "  -p, --port PORT       TCP port to listen on (default 4295; 0 takes any\n"
         "                        free port)\n"
         "  -c, --config FILE     who may join which virtual hub, and the caps\n"
         "                        (see veskhub(8)); SIGHUP reads it again\n"
         "  -v, --verbose         log every routed or dropped message, and the\n"
         "                        counters at exit\n"
         "      --http ADDRESS:PORT\n"
         "                        serve the status page, /status.json, /events and\n"
         "                        /metrics over HTTP there (127.0.0.1:8080 keeps it\n"
         "                        on this machine); off unless given\n"
         "      --status-interval SECONDS\n"
         "                        log the counters line every SECONDS seconds\n"
         "  -N, --nats URL[,URL...]\n"
         "                        be one node of a cluster of hubs that share their\n"
         "                        virtual hubs over these NATS servers\n"
         "      --node NAME       this node's name in logs (default: the host name)\n"
         "  -h, --help            show this help\n"
         "      --version         show the version\n"
         "Logs go to standard error; SIGUSR1 logs the counters.\n";
}

std::string version_text() { return "veskhub " VESK_VERSION "\n"; }

}  // namespace veskhub
