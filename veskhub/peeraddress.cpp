/*
 * Converts addresses and CIDR networks between text and a single sixteen-byte form, and tests
 * whether an address lies in a network. parse_network reads its address through parse_address,
 * which stores IPv4 in the last four bytes behind V4_MAPPED. IPv4 prefixes are therefore kept 96
 * higher than written, and contains compares bits without asking the family.
 */
#include "peeraddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace veskhub {

namespace {

constexpr uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Three digits at most, so v cannot overflow; "0" passes but "08" does not.
bool parse_bits(const std::string& text, unsigned max, unsigned* out) {
  if (text.empty() || text.size() > 3) return false;
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > max || (text.size() > 1 && text[0] == '0')) return false;
  *out = v;
  return true;
}

}  // namespace

bool PeerAddress::is_v4() const { return memcmp(bytes.data(), V4_MAPPED, 12) == 0; }

std::string PeerAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (is_v4()) return inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
}

size_t PeerAddressHash::operator()(const PeerAddress& a) const {
  // FNV-1a over the sixteen bytes: cheap, and peers do not choose the
  // table's layout beyond their own address.
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : a.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

PeerAddress v4_address(const uint8_t* four) {
  PeerAddress a;
  memcpy(a.bytes.data(), V4_MAPPED, 12);
  memcpy(a.bytes.data() + 12, four, 4);
  return a;
}

bool parse_address(const std::string& text, PeerAddress* out) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    *out = v4_address(buf);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    memcpy(out->bytes.data(), buf, 16);
    return true;
  }
  return false;
}

bool Network::contains(const PeerAddress& a) const {
  unsigned whole = prefix / 8, rest = prefix % 8;
  if (memcmp(a.bytes.data(), base.bytes.data(), whole) != 0) return false;
  // At prefix 128 whole is 16, so this return also keeps bytes[16] from being read.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

std::string Network::text() const {
  unsigned bits = base.is_v4() && prefix >= 96 ? prefix - 96 : prefix;
  return base.text() + "/" + std::to_string(bits);
}

bool parse_network(const std::string& text, Network* out, std::string* err) {
  size_t slash = text.find('/');
  std::string address = text.substr(0, slash);
  if (!parse_address(address, &out->base)) {
    *err = "'" + address + "' is not a numeric IPv4 or IPv6 address";
    return false;
  }
  bool v4 = address.find(':') == std::string::npos;
  unsigned max = v4 ? 32 : 128, bits = max;
  if (slash != std::string::npos && !parse_bits(text.substr(slash + 1), max, &bits)) {
    *err = "'" + text + "' needs a prefix length from 0 to " + std::to_string(max) + " after /";
    return false;
  }
  out->prefix = v4 ? bits + 96 : bits;
  Network whole = *out;
  for (unsigned i = out->prefix; i < 128; ++i)
    whole.base.bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  if (whole.base != out->base) {
    *err = "'" + text + "' has address bits set beyond its prefix length";
    return false;
  }
  return true;
}

}  // namespace veskhub
