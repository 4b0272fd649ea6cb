#ifndef VESK_HUBMESSAGE_H
#define VESK_HUBMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hubprotocol.h"

namespace veskclient {

/// An outbound message built on the stack (`msgbuf`).
struct MsgBuf {
  uint8_t bytes[300];
  size_t size = 0;
};

/// One whole hub message as it arrived, header included (a `sendbuf` block).
using HubMessage = std::vector<uint8_t>;

inline unsigned hub_length(const uint8_t* msg) { return msg[0] | (msg[1] << 8); }

/// Join message; names of up to 253 characters together.
void build_join_message(MsgBuf* out, const char* hubname, const char* localname);

/// Calculator-ID message: the ID as ten upper-case hex digits.
void build_calcid_message(MsgBuf* out, const uint8_t* id);

/// Frame ('f') or broadcast ('b') message; a broadcast carries a zero
/// recipient whatever `recipient` holds. datalenval is at most 256.
void build_frame_message(MsgBuf* out, uint8_t type, const uint8_t* recipient, const uint8_t* sender,
                         const uint8_t* datalen, unsigned datalenval, const uint8_t* data);

}  // namespace veskclient

#endif
