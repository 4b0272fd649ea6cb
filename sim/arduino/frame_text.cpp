#include "frame_text.h"

namespace vesksim {

std::string hex_digits(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

std::string frame_text(const Frame& frame) {
  const size_t n = frame.data.size();
  Bytes length = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>((n >> 8) & 0xFF)};
  return "|" + hex_digits(frame.sender) + "." + hex_digits(frame.recipient) + "," +
         hex_digits(length) + ":" + hex_digits(frame.data) + ">\n";
}

std::string frame_text(const SimFrame& f) {
  return frame_text(Frame{Bytes(f.sender.begin(), f.sender.end()),
                          Bytes(f.recipient.begin(), f.recipient.end()), f.data});
}

}  // namespace vesksim
