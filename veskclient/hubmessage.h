#ifndef VESK_HUBMESSAGE_H
#define VESK_HUBMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Hub messages: a 2-byte little-endian length (the bytes after the 3-byte
// header), a type letter, then the body.

constexpr size_t HUB_HEADER_SIZE = 3;
constexpr size_t CALCID_SIZE = 5;
constexpr size_t MAX_FRAME_DATA = 256;
/// The fixed fields of a frame body: marker, recipient, sender, datalen.
constexpr size_t FRAME_FIXED_SIZE = 2 + CALCID_SIZE + CALCID_SIZE + 2;
/// The shortest length field that holds a frame body with its trailer.
constexpr unsigned MIN_FRAME_LENGTH = FRAME_FIXED_SIZE + 1;
/// The largest length field a bridge can take in (1023-byte receive buffer).
constexpr unsigned MAX_INBOUND_LENGTH = 1020;

constexpr uint8_t HUB_JOIN = 'j';
constexpr uint8_t HUB_CALCID = 'c';
constexpr uint8_t HUB_FRAME = 'f';
constexpr uint8_t HUB_BROADCAST = 'b';
constexpr uint8_t FRAME_MARKER_0 = 0xFF;
constexpr uint8_t FRAME_MARKER_1 = 0x89;
constexpr uint8_t FRAME_TRAILER = '*';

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
void build_frame_message(MsgBuf* out, uint8_t type, const uint8_t* recipient,
                         const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
                         const uint8_t* data);

#endif
