/*
 * Decodes the bodies of bridge messages: the names in a join, the text form of a calculator ID and
 * the binary IDs in a frame. Both ID forms become the same CalcKey, first byte highest, so an
 * announced ID and one inside a frame compare equal. The two parsers write *out only on success.
 * The frame readers check nothing themselves, so frame_is_well_formed has to pass before they are
 * called.
 */
#include "hubmessage.h"

#include "hexdigits.h"

namespace veskhub {

namespace {

int upper_hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parse_join(const HubMessageView& msg, JoinRequest* out, std::string* err) {
  const uint8_t* body = msg.body();
  size_t size = msg.body_size();
  if (size < 2) {
    *err = "join too short to hold two name lengths";
    return false;
  }
  size_t h = body[0];
  if (h == 0) {
    *err = "join with an empty hub name";
    return false;
  }
  // Checked before body[1 + h] is read: that byte exists only if h fits.
  if (h + 2 > size) {
    *err = "join whose hub name runs past the message";
    return false;
  }
  size_t l = body[1 + h];
  // Both length bytes and both names must fill the body exactly: 02 'A' 'B' 01 'c' is 5 bytes, 2 +
  // 1 + 2. An empty local name passes.
  if (h + l + 2 != size) {
    *err = "join whose name lengths disagree with its length";
    return false;
  }
  out->hubname.assign(reinterpret_cast<const char*>(body + 1), h);
  out->localname.assign(reinterpret_cast<const char*>(body + 2 + h), l);
  return true;
}

bool parse_calcid(const HubMessageView& msg, CalcKey* out, std::string* err) {
  if (msg.body_size() != CALCID_TEXT_SIZE) {
    *err = "calculator ID of " + std::to_string(msg.body_size()) + " characters, not 10";
    return false;
  }
  CalcKey key = 0;
  for (size_t i = 0; i < CALCID_TEXT_SIZE; ++i) {
    int v = upper_hex_value(msg.body()[i]);
    if (v < 0) {
      *err = "calculator ID that is not ten upper-case hex digits";
      return false;
    }
    key = (key << 4) | static_cast<CalcKey>(v);
  }
  if (key == 0) {
    *err = "calculator ID of all zeros";
    return false;
  }
  *out = key;
  return true;
}

bool frame_is_well_formed(const HubMessageView& msg, std::string* err) {
  // Comes before the marker check, which reads body bytes that a shorter frame might not have.
  if (msg.length() < MIN_FRAME_LENGTH) {
    *err = "frame of length " + std::to_string(msg.length()) + ", below " +
           std::to_string(MIN_FRAME_LENGTH);
    return false;
  }
  if (msg.body()[0] != FRAME_MARKER_0 || msg.body()[1] != FRAME_MARKER_1) {
    *err = "frame without the frame marker";
    return false;
  }
  return true;
}

CalcKey calc_key(const uint8_t* id) {
  CalcKey key = 0;
  for (size_t i = 0; i < CALCID_SIZE; ++i) key = (key << 8) | id[i];
  return key;
}

CalcKey frame_recipient(const HubMessageView& msg) { return calc_key(msg.body() + 2); }

CalcKey frame_sender(const HubMessageView& msg) { return calc_key(msg.body() + 2 + CALCID_SIZE); }

std::string calcid_text(CalcKey key) {
  uint8_t id[CALCID_SIZE];
  // Undoes calc_key: the lowest byte goes last, and leading zero bytes are kept.
  for (size_t i = CALCID_SIZE; i-- > 0; key >>= 8) id[i] = static_cast<uint8_t>(key & 0xFF);
  std::string text;
  append_hex(&text, id, CALCID_SIZE);
  return text;
}

}  // namespace veskhub
