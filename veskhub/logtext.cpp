/*
 * Turns raw network bytes into printable ASCII for log lines.
 */
#include "logtext.h"

#include <cstdio>

namespace veskhub {

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    // Without the cast, a byte such as 0xE9 could be negative as a char and would not print as
    // \xE9.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  out += '"';
  return out;
}

std::string type_text(uint8_t type) {
  char text[8];
  // A space is shown as 0x20 and the quote as 0x27.
  if (type >= 0x21 && type <= 0x7E && type != '\'')
    snprintf(text, sizeof text, "'%c'", type);
  else
    snprintf(text, sizeof text, "0x%02X", type);
  return text;
}

}  // namespace veskhub
