#ifndef VESK_HUBPROTOCOL_H
#define VESK_HUBPROTOCOL_H

#include <cstddef>
#include <cstdint>

// What bridges and hubs say to each other. Every hub message is a 2-byte
// little-endian length (the bytes after the 3-byte header), a type letter,
// then the body; the same layout travels in both directions.
//
//   join       'j'  [H] hub name [L] local name
//   calc ID    'c'  ten upper-case hex digits
//   frame      'f'  FF 89, recipient (5), sender (5), datalen (2, LE), data, '*'
//   broadcast  'b'  the same, with a zero recipient

constexpr size_t HUB_HEADER_SIZE = 3;
constexpr size_t CALCID_SIZE = 5;
constexpr size_t MAX_FRAME_DATA = 256;
/// The fixed fields of a frame body: marker, recipient, sender, datalen.
constexpr size_t FRAME_FIXED_SIZE = 2 + CALCID_SIZE + CALCID_SIZE + 2;
/// The shortest length field that holds a frame body with its trailer.
constexpr unsigned MIN_FRAME_LENGTH = FRAME_FIXED_SIZE + 1;
/// A bridge reads into 1023 usable bytes: no longer message can reach one.
constexpr unsigned MAX_INBOUND_LENGTH = 1020;

constexpr uint8_t HUB_JOIN = 'j';
constexpr uint8_t HUB_CALCID = 'c';
constexpr uint8_t HUB_FRAME = 'f';
constexpr uint8_t HUB_BROADCAST = 'b';
constexpr uint8_t FRAME_MARKER_0 = 0xFF;
constexpr uint8_t FRAME_MARKER_1 = 0x89;
constexpr uint8_t FRAME_TRAILER = '*';

#endif
