/*
 * Converts between SimFrame and its byte layouts. The hub form is the USB form with two bytes
 * before it and one after, so from_hub_body() strips those and leaves the rest to
 * from_usb_frame().
 */
#include "simframe.h"

#include "hexdigits.h"

#include <cstdio>

namespace vesksim {

namespace {

void hexappend(std::string* out, const uint8_t* p, size_t n) { append_hex(out, p, n); }

}  // namespace

std::string idtext(const CalcId& id) {
  std::string s;
  hexappend(&s, id.data(), id.size());
  return s;
}

std::optional<SimFrame> from_hub_body(const uint8_t* body, size_t n) {
  // 15 is the 2-byte marker, a 12-byte header and the trailer, with no data.
  if (n < 15 || body[0] != 0xFF || body[1] != 0x89 || body[n - 1] != '*') return std::nullopt;
  auto f = from_usb_frame(body + 2, n - 3);
  return f;
}

std::vector<uint8_t> usb_frame(const SimFrame& f) {
  std::vector<uint8_t> out(f.recipient.begin(), f.recipient.end());
  out.insert(out.end(), f.sender.begin(), f.sender.end());
  out.push_back(static_cast<uint8_t>(f.data.size() & 0xFF));
  out.push_back(static_cast<uint8_t>(f.data.size() >> 8));
  out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

std::optional<SimFrame> from_usb_frame(const uint8_t* p, size_t n) {
  if (n < 12) return std::nullopt;
  SimFrame f;
  std::copy(p, p + 5, f.recipient.begin());
  std::copy(p + 5, p + 10, f.sender.begin());
  size_t len = p[10] | (p[11] << 8);
  // The length must match exactly: 20 bytes in all need a length of 8.
  if (len != n - 12) return std::nullopt;
  f.data.assign(p + 12, p + n);
  return f;
}

}  // namespace vesksim
