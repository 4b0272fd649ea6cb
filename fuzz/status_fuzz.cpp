// What the status server makes of bytes from outside: request targets,
// names from bridges in documents and metric labels, the --http value.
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
