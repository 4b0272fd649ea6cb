#ifndef VESK_HEXDIGITS_H
#define VESK_HEXDIGITS_H

#include <cstddef>
#include <cstdint>
#include <string>

// Every hex text that bridges, hubs and the simulated peers write (calculator
// IDs, frame text, serial chunks) is two upper-case digits a byte.

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

/// Writes `n` bytes as 2n digits at `out`; returns the end of what it wrote.
inline char* put_hex(char* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    *out++ = HEX_DIGITS[bytes[i] >> 4];
    *out++ = HEX_DIGITS[bytes[i] & 0x0F];
  }
  return out;
}

/// Appends `n` bytes as 2n digits to `text`.
inline void append_hex(std::string* text, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    text->push_back(HEX_DIGITS[bytes[i] >> 4]);
    text->push_back(HEX_DIGITS[bytes[i] & 0x0F]);
  }
}

#endif
