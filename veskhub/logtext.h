#ifndef VESKHUB_LOGTEXT_H
#define VESKHUB_LOGTEXT_H

#include <cstdint>
#include <string>

namespace veskhub {

/// A name from the network in double quotes, fit for a log line: bytes
/// outside printable ASCII, the quote and the backslash come out as \xNN,
/// so that no client can forge or break a line of the log.
std::string quoted(const std::string& name);

/// A message type for a log line: the letter when it is printable, its
/// hexadecimal value otherwise.
std::string type_text(uint8_t type);

}  // namespace veskhub

#endif
