/*
 * Lays out the messages for the hub in a caller's MsgBuf: a two-byte length, low byte first, a
 * type byte, then the body. The length leaves out those three header bytes, while size counts
 * them.
 */
#include "hubmessage.h"

#include <cstring>

#include "hexdigits.h"

namespace veskclient {

void build_join_message(MsgBuf* out, const char* hubname, const char* localname) {
  size_t h = strlen(hubname), l = strlen(localname);
  uint8_t* m = out->bytes;
  // Names of 3 and 5 characters give a length of 10 and a size of 13. The high length byte is
  // fixed at 0, so the sum must not pass 255.
  m[0] = static_cast<uint8_t>(h + l + 2);
  m[1] = 0;
  m[2] = HUB_JOIN;
  m[3] = static_cast<uint8_t>(h);
  memcpy(m + 4, hubname, h);
  m[4 + h] = static_cast<uint8_t>(l);
  memcpy(m + 5 + h, localname, l);
  out->size = h + l + 5;
}

void build_calcid_message(MsgBuf* out, const uint8_t* id) {
  uint8_t* m = out->bytes;
  m[0] = 10;
  m[1] = 0;
  m[2] = HUB_CALCID;
  put_hex(reinterpret_cast<char*>(m + 3), id, CALCID_SIZE);
  out->size = 13;
}

void build_frame_message(MsgBuf* out, uint8_t type, const uint8_t* recipient, const uint8_t* sender,
                         const uint8_t* datalen, unsigned datalenval, const uint8_t* data) {
  if (datalenval > MAX_FRAME_DATA) datalenval = MAX_FRAME_DATA;
  uint8_t* m = out->bytes;
  unsigned length = datalenval + MIN_FRAME_LENGTH;
  // A length of 271 is stored as 0x0F, 0x01.
  m[0] = static_cast<uint8_t>(length & 0xFF);
  m[1] = static_cast<uint8_t>(length >> 8);
  m[2] = type;
  m[3] = FRAME_MARKER_0;
  m[4] = FRAME_MARKER_1;
  if (type == HUB_BROADCAST)
    memset(m + 5, 0, CALCID_SIZE);
  else
    memcpy(m + 5, recipient, CALCID_SIZE);
  memcpy(m + 10, sender, CALCID_SIZE);
  m[15] = datalen[0];
  m[16] = datalen[1];
  // data may be null when there are no data bytes.
  if (datalenval) memcpy(m + 17, data, datalenval);
  m[17 + datalenval] = FRAME_TRAILER;
  out->size = length + HUB_HEADER_SIZE;
}

}  // namespace veskclient
