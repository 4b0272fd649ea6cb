#ifndef VESKHUB_NAMETEXT_H
#define VESKHUB_NAMETEXT_H

#include <string>

namespace veskhub {

/// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogate
/// halves, nothing above U+10FFFF.
bool is_utf8(const std::string& bytes);

/// A name from the network as text that a document can carry: a valid
/// UTF-8 name as it stands; otherwise every byte outside printable ASCII,
/// and the backslash, as \xNN. Always valid UTF-8.
std::string display_name(const std::string& bytes);

/// Upper-case hex digits, two per byte: the name exactly, whatever it holds.
std::string hex_text(const std::string& bytes);

}  // namespace veskhub

#endif
