#ifndef VESKHUB_REASSEMBLER_H
#define VESKHUB_REASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hubmessage.h"

namespace veskhub {

/// Cuts one connection's byte stream into whole hub messages. A message
/// that arrives in one piece is handed out where it lies, in the caller's
/// buffer; only the part of a message that a read cut short is copied and
/// kept here until the rest comes.
class Reassembler {
 public:
  enum class Status {
    Message,    // *out holds one whole message
    NeedMore,   // every input byte is taken; none is left over
    Oversized,  // a length above MAX_INBOUND_LENGTH: the stream is unusable
  };

  /// Takes bytes from the front of [*data, *data + *size), advancing both,
  /// until one message is whole. *out stays valid until the next call or
  /// until the caller's buffer changes, whichever comes first.
  Status next(const uint8_t** data, size_t* size, HubMessageView* out);

  /// The length field that made the stream unusable.
  unsigned oversized_length() const { return oversized_length_; }

  /// Bytes of an unfinished message held from earlier input.
  size_t pending() const { return complete_ ? 0 : pending_.size(); }

 private:
  bool length_too_big(unsigned length);

  std::vector<uint8_t> pending_;
  bool complete_ = false;  // pending_ holds the message handed out last
  unsigned oversized_length_ = 0;
};

}  // namespace veskhub

#endif
