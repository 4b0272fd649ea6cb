/*
 * Builds the text line for a frame by joining its hex fields with fixed separators; the simulated
 * calculator's frame is first converted to the byte-vector form.
 */
#include "frame_text.h"

#include "hexdigits.h"

namespace vesksim {

std::string hex_digits(const Bytes& bytes) {
  std::string text;
  append_hex(&text, bytes.data(), bytes.size());
  return text;
}

std::string frame_text(const Frame& frame) {
  const size_t n = frame.data.size();
  // Low byte first: 300 data bytes are 0x012C, written as "2C01".
  Bytes length = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>((n >> 8) & 0xFF)};
  return "|" + hex_digits(frame.sender) + "." + hex_digits(frame.recipient) + "," +
         hex_digits(length) + ":" + hex_digits(frame.data) + ">\n";
}

std::string frame_text(const SimFrame& f) {
  return frame_text(Frame{Bytes(f.sender.begin(), f.sender.end()),
                          Bytes(f.recipient.begin(), f.recipient.end()), f.data});
}

}  // namespace vesksim
