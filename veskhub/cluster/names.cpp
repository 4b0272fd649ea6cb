#include "names.h"

#include <random>

namespace veskhub {
namespace cluster {

namespace {

const char HEX[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

/// Splits `text` at its first `.`; false when there is none.
bool cut(std::string* text, std::string* head) {
  size_t dot = text->find('.');
  if (dot == std::string::npos) return false;
  *head = text->substr(0, dot);
  text->erase(0, dot + 1);
  return true;
}

std::string origin_tokens(const FrameOrigin& o) {
  return o.node + "." + std::to_string(o.conn) + "." + std::to_string(o.floor) + "." +
         std::to_string(o.seq) + "." + name_token(o.endpoint);
}

}  // namespace

bool parse_decimal(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

std::string name_token(const std::string& name) {
  std::string out;
  out.reserve(1 + 2 * name.size());
  out += 'x';
  for (unsigned char c : name) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

bool parse_name_token(const std::string& token, std::string* name) {
  if (token.empty() || token[0] != 'x' || token.size() % 2 != 1) return false;
  name->clear();
  for (size_t i = 1; i < token.size(); i += 2) {
    int hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *name += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string node_subject(const std::string& node, const std::string& hub,
                         const FrameOrigin& origin) {
  return "vesk.n." + node + "." + name_token(hub) + "." + origin_tokens(origin);
}

std::string node_wildcard(const std::string& node) { return "vesk.n." + node + ".>"; }

std::string broadcast_subject(const std::string& hub, const FrameOrigin& origin) {
  return "vesk.b." + name_token(hub) + "." + origin_tokens(origin);
}

std::string broadcast_wildcard(const std::string& hub) {
  return "vesk.b." + name_token(hub) + ".>";
}

bool parse_frame_subject(const std::string& subject, FrameSubject* out) {
  std::string rest = subject, word, hub, conn, floor, seq;
  if (!cut(&rest, &word) || word != "vesk" || !cut(&rest, &word)) return false;
  if (word == "n") {
    out->broadcast = false;
    if (!cut(&rest, &out->node) || !valid_node_id(out->node)) return false;
  } else if (word == "b") {
    out->broadcast = true;
    out->node.clear();
  } else {
    return false;
  }
  if (!cut(&rest, &hub) || !parse_name_token(hub, &out->hub) || out->hub.empty() ||
      !cut(&rest, &out->origin.node) || !valid_node_id(out->origin.node) || !cut(&rest, &conn) ||
      !cut(&rest, &floor) || !cut(&rest, &seq))
    return false;
  return parse_decimal(conn, &out->origin.conn) && parse_decimal(floor, &out->origin.floor) &&
         parse_decimal(seq, &out->origin.seq) && parse_name_token(rest, &out->origin.endpoint);
}

std::string id_key(const std::string& hub, CalcKey id) {
  return "id." + name_token(hub) + "." + calcid_text(id);
}

std::string endpoint_key(const std::string& hub, const std::string& name) {
  return "ep." + name_token(hub) + "." + name_token(name);
}

bool parse_directory_key(const std::string& key, DirectoryKey* out) {
  std::string rest = key, kind, hub;
  if (!cut(&rest, &kind) || !cut(&rest, &hub) || !parse_name_token(hub, &out->hub) ||
      out->hub.empty())
    return false;
  if (kind == "ep") {
    out->kind = DirectoryKey::Kind::Endpoint;
    return parse_name_token(rest, &out->endpoint);
  }
  if (kind != "id" || rest.size() != CALCID_TEXT_SIZE) return false;
  CalcKey id = 0;
  for (char c : rest) {
    if (!is_upper_hex(c)) return false;
    id = id << 4 | static_cast<CalcKey>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  if (id == 0) return false;
  out->kind = DirectoryKey::Kind::Id;
  out->id = id;
  return true;
}

std::string make_node_id() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> digit(0, 15);
  std::string id(8, '0');
  for (char& c : id) c = HEX[digit(rd)];
  return id;
}

bool valid_node_id(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (hex_value(c) < 0) return false;
  return true;
}

}  // namespace cluster
}  // namespace veskhub
