#ifndef VESKHUB_PEERADDRESS_H
#define VESKHUB_PEERADDRESS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veskhub {

/// The IP address of a connection's far end, without its port: what the
/// access rules and the caps per peer go by. IPv4 is kept in its mapped
/// IPv6 form (::ffff:a.b.c.d), so that one comparison serves both and an
/// IPv4 client on a dual-stack socket is the same peer as on an IPv4 one.
struct PeerAddress {
  std::array<uint8_t, 16> bytes{};

  bool is_v4() const;
  /// "192.0.2.7" or "2001:db8::7".
  std::string text() const;

  bool operator==(const PeerAddress& o) const { return bytes == o.bytes; }
  bool operator!=(const PeerAddress& o) const { return bytes != o.bytes; }
};

struct PeerAddressHash {
  size_t operator()(const PeerAddress& a) const;
};

/// Reads a numeric IPv4 or IPv6 address; false for anything else.
bool parse_address(const std::string& text, PeerAddress* out);

/// From the four bytes of an IPv4 address, in network order.
PeerAddress v4_address(const uint8_t* four);

/// A network in CIDR form: the addresses whose first `prefix` bits (of the
/// 128 of the IPv6 form) are those of `base`.
struct Network {
  PeerAddress base;
  unsigned prefix = 0;

  bool contains(const PeerAddress& a) const;
  /// "10.0.0.0/8" or "2001:db8::/32", as it would be written.
  std::string text() const;
};

/// Reads "ADDRESS/BITS" or a bare address (a network of one). The bits
/// count as written for the address's family: at most 32 for IPv4, 128 for
/// IPv6; bits below the prefix must be zero. False, with *err, otherwise.
bool parse_network(const std::string& text, Network* out, std::string* err);

}  // namespace veskhub

#endif
