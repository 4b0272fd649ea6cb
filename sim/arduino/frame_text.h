#ifndef VESK_SIM_FRAME_TEXT_H
#define VESK_SIM_FRAME_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "simframe.h"

namespace vesksim {

using Bytes = std::vector<uint8_t>;

/// A calculator frame as the Arduino bridge sees it on the local network.
struct Frame {
  Bytes sender;     // 5 bytes
  Bytes recipient;  // 5 bytes; all zero for a broadcast
  Bytes data;
};

/// The canonical frame text of `frame`, as the Arduino writes it up the
/// line: |SSSSSSSSSS.RRRRRRRRRR,LLLL:DD..DD>\n with the length field
/// little-endian and every byte as two upper-case hex digits.
std::string frame_text(const Frame& frame);

/// The same for a simulated calculator's frame.
std::string frame_text(const SimFrame& frame);

/// Upper-case hex digits of `bytes`, no separators.
std::string hex_digits(const Bytes& bytes);

}  // namespace vesksim

#endif
