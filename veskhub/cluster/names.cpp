/*
 * Builds and parses the NATS subjects of frames and the keys of the directory, both made of words
 * separated by dots. A free-form name travels as a token, an x followed by two lowercase hex
 * digits for each byte, so dots, spaces or wildcards in it cannot disturb the word structure. The
 * writers and parsers mirror each other word for word and must change together. Parsing is strict,
 * and a parser that returns false may already have filled part of its output.
 */
#include "names.h"

#include <random>

namespace veskhub {
namespace cluster {

namespace {

const char HEX[] = "0123456789abcdef";

// Lowercase only, as append_name_token() writes it; accepting capitals would give one name several
// tokens.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

/// The next `.`-separated word of `text` from *pos on; false when no `.`
/// ends it. *pos moves past the dot.
bool next_word(const std::string& text, size_t* pos, size_t* begin, size_t* size) {
  // An empty word, as between two dots, still counts as found with size 0; the callers' own checks
  // refuse it.
  size_t dot = text.find('.', *pos);
  if (dot == std::string::npos) return false;
  *begin = *pos;
  *size = dot - *pos;
  *pos = dot + 1;
  return true;
}

/// A decimal number as std::to_string writes it, without a string of its own.
void append_decimal(std::string* out, uint64_t n) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615. They are filled from the back:
  // 407 is stored as 7, 0, 4, leaving i at 17 and three characters to append.
  char digits[20];
  size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out->append(digits + i, sizeof digits - i);
}

bool parse_decimal(const char* text, size_t size, uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop needs no
  // overflow check. A leading zero is refused, so a number has one spelling.
  if (size == 0 || size > 19 || (size > 1 && text[0] == '0')) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  *out = n;
  return true;
}

bool parse_name_token(const char* token, size_t size, std::string* name) {
  // The x plus whole pairs makes the size odd: x6869 has 5 characters and gives the bytes 68 and
  // 69, "hi". A lone x is valid and gives the empty name, so callers that need a name test for
  // that themselves.
  if (size == 0 || token[0] != 'x' || size % 2 != 1) return false;
  name->clear();
  for (size_t i = 1; i < size; i += 2) {
    int hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *name += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool valid_node_id(const char* id, size_t size) {
  if (size != 8) return false;
  for (size_t i = 0; i < size; ++i)
    if (hex_value(id[i]) < 0) return false;
  return true;
}

}  // namespace

bool parse_decimal(const std::string& text, uint64_t* out) {
  return parse_decimal(text.data(), text.size(), out);
}

void append_name_token(std::string* out, const std::string& name) {
  out->reserve(out->size() + 1 + 2 * name.size());
  *out += 'x';
  // The unsigned type matters: a negative char would index outside HEX. Byte E9 becomes e9.
  for (unsigned char c : name) {
    *out += HEX[c >> 4];
    *out += HEX[c & 15];
  }
}

std::string name_token(const std::string& name) {
  std::string out;
  append_name_token(&out, name);
  return out;
}

bool parse_name_token(const std::string& token, std::string* name) {
  return parse_name_token(token.data(), token.size(), name);
}

// Takes the hub and endpoint as finished tokens; a raw name with a dot in it would shift the words
// after it. With a node the subject is addressed to that node, with null it is a broadcast. Hub
// "hi", connection 7, floor 3, sequence 12 and endpoint "a" give vesk.b.x6869.NODE.7.3.12.x61,
// where NODE is the origin's id.
void write_frame_subject(std::string* out, const std::string* node, const std::string& hub_token,
                         const FrameOrigin& origin, const std::string& endpoint_token) {
  out->assign(node ? "vesk.n." : "vesk.b.");
  if (node) {
    *out += *node;
    *out += '.';
  }
  *out += hub_token;
  *out += '.';
  *out += origin.node;
  *out += '.';
  append_decimal(out, origin.conn);
  *out += '.';
  append_decimal(out, origin.floor);
  *out += '.';
  append_decimal(out, origin.seq);
  *out += '.';
  *out += endpoint_token;
}

std::string node_subject(const std::string& node, const std::string& hub,
                         const FrameOrigin& origin) {
  std::string out;
  write_frame_subject(&out, &node, name_token(hub), origin, name_token(origin.endpoint));
  return out;
}

// In NATS a closing > matches one or more further words, so this covers the frames to one node
// from every hub and origin.
std::string node_wildcard(const std::string& node) { return "vesk.n." + node + ".>"; }

std::string broadcast_subject(const std::string& hub, const FrameOrigin& origin) {
  std::string out;
  write_frame_subject(&out, nullptr, name_token(hub), origin, name_token(origin.endpoint));
  return out;
}

std::string broadcast_wildcard(const std::string& hub) {
  return "vesk.b." + name_token(hub) + ".>";
}

bool parse_frame_subject(const std::string& subject, FrameSubject* out) {
  // Word by word in place: this runs for every message from another node.
  const char* text = subject.data();
  size_t pos = 0, at = 0, n = 0;
  // The conditions run left to right and reuse at and n, so each test has to follow the
  // next_word() that set them.
  if (!next_word(subject, &pos, &at, &n) || subject.compare(at, n, "vesk") != 0 ||
      !next_word(subject, &pos, &at, &n) || n != 1)
    return false;
  if (text[at] == 'n') {
    out->broadcast = false;
    if (!next_word(subject, &pos, &at, &n) || !valid_node_id(text + at, n)) return false;
    out->node.assign(text + at, n);
  } else if (text[at] == 'b') {
    out->broadcast = true;
    out->node.clear();
  } else {
    return false;
  }
  // The hub must not be empty, whereas the endpoint at the end may be.
  if (!next_word(subject, &pos, &at, &n) || !parse_name_token(text + at, n, &out->hub) ||
      out->hub.empty() || !next_word(subject, &pos, &at, &n) || !valid_node_id(text + at, n))
    return false;
  out->origin.node.assign(text + at, n);
  // The same order as in write_frame_subject().
  uint64_t* numbers[] = {&out->origin.conn, &out->origin.floor, &out->origin.seq};
  for (uint64_t* number : numbers)
    if (!next_word(subject, &pos, &at, &n) || !parse_decimal(text + at, n, number)) return false;
  // No dot ends the last word, so the whole remainder is taken. A further dot in it is no hex
  // digit, which also refuses subjects with extra words.
  return parse_name_token(text + pos, subject.size() - pos, &out->origin.endpoint);
}

std::string id_key(const std::string& hub, CalcKey id) {
  return "id." + name_token(hub) + "." + calcid_text(id);
}

std::string endpoint_key(const std::string& hub, const std::string& name) {
  return "ep." + name_token(hub) + "." + name_token(name);
}

bool parse_directory_key(const std::string& key, DirectoryKey* out) {
  const char* text = key.data();
  size_t pos = 0, kind = 0, kind_size = 0, at = 0, n = 0;
  if (!next_word(key, &pos, &kind, &kind_size) || !next_word(key, &pos, &at, &n) ||
      !parse_name_token(text + at, n, &out->hub) || out->hub.empty())
    return false;
  const char* rest = text + pos;
  size_t rest_size = key.size() - pos;
  // The kind is checked only here, after the hub, which both kinds of key share.
  if (key.compare(kind, kind_size, "ep") == 0) {
    out->kind = DirectoryKey::Kind::Endpoint;
    return parse_name_token(rest, rest_size, &out->endpoint);
  }
  // An id has a fixed width and no x in front, unlike the name tokens.
  if (key.compare(kind, kind_size, "id") != 0 || rest_size != CALCID_TEXT_SIZE) return false;
  CalcKey id = 0;
  for (size_t i = 0; i < rest_size; ++i) {
    char c = rest[i];
    if (!is_upper_hex(c)) return false;
    // Each digit shifts the earlier ones up by four bits: 1 then F gives 1, then 16 + 15 = 31.
    id = id << 4 | static_cast<CalcKey>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  // Zero is refused although its digits are well formed.
  if (id == 0) return false;
  out->kind = DirectoryKey::Kind::Id;
  out->id = id;
  return true;
}

std::string make_node_id() {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> digit(0, 15);
  std::string id(8, '0');
  // Eight random hex digits make 32 bits, in the lowercase form valid_node_id() asks for; only
  // chance keeps two nodes' ids apart.
  for (char& c : id) c = HEX[digit(rd)];
  return id;
}

bool valid_node_id(const std::string& id) { return valid_node_id(id.data(), id.size()); }

}  // namespace cluster
}  // namespace veskhub
