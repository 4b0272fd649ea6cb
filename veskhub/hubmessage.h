#ifndef VESKHUB_HUBMESSAGE_H
#define VESKHUB_HUBMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "hubprotocol.h"

// The hub's side of the bridge protocol: a 2-byte little-endian length (the
// bytes after the 3-byte header), a type letter, then the body. The hub
// speaks the same layout in both directions and forwards messages unchanged.

namespace veskhub {

constexpr size_t CALCID_TEXT_SIZE = 2 * CALCID_SIZE;
constexpr size_t MAX_MESSAGE_SIZE = MAX_INBOUND_LENGTH + HUB_HEADER_SIZE;

/// A calculator ID packed into the low 40 bits, so that it can key a map.
using CalcKey = uint64_t;

/// One whole message, header included, in memory that someone else owns.
struct HubMessageView {
  const uint8_t* bytes = nullptr;
  size_t size = 0;  // always length + 3

  unsigned length() const { return bytes[0] | (bytes[1] << 8); }
  uint8_t type() const { return bytes[2]; }
  const uint8_t* body() const { return bytes + HUB_HEADER_SIZE; }
  size_t body_size() const { return size - HUB_HEADER_SIZE; }
};

/// The names a join carries; arbitrary bytes, as the bridge sent them.
struct JoinRequest {
  std::string hubname;
  std::string localname;
};

/// Reads a join body ([H][hub name][L][local name]). False, with the reason
/// in *err, when the name lengths disagree with the message length or the
/// hub name is empty.
bool parse_join(const HubMessageView& msg, JoinRequest* out, std::string* err);

/// Reads a calculator-ID body: exactly ten upper-case hexadecimal digits of
/// an ID other than all zeros (that one addresses a broadcast and no
/// calculator owns it). False, with the reason in *err, otherwise.
bool parse_calcid(const HubMessageView& msg, CalcKey* out, std::string* err);

/// True for a frame or broadcast body that holds the fixed fields and
/// starts with the frame marker; *err says what is wrong otherwise.
bool frame_is_well_formed(const HubMessageView& msg, std::string* err);

/// The recipient and sender of a well-formed frame or broadcast.
CalcKey frame_recipient(const HubMessageView& msg);
CalcKey frame_sender(const HubMessageView& msg);

CalcKey calc_key(const uint8_t* id);

/// Ten upper-case hex digits, the way the bridge announces the ID.
std::string calcid_text(CalcKey key);

}  // namespace veskhub

#endif
