#include "reassembler.h"

#include <algorithm>

namespace veskhub {

bool Reassembler::length_too_big(unsigned length) {
  if (length <= MAX_INBOUND_LENGTH) return false;
  oversized_length_ = length;
  return true;
}

Reassembler::Status Reassembler::next(const uint8_t** data, size_t* size, HubMessageView* out) {
  if (oversized_length_) return Status::Oversized;
  if (complete_) {
    // The message handed out last is done with; an idle connection keeps
    // no buffer.
    std::vector<uint8_t>().swap(pending_);
    complete_ = false;
  }

  if (pending_.empty()) {
    const uint8_t* p = *data;
    size_t n = *size;
    if (n >= 2) {
      unsigned length = p[0] | (p[1] << 8);
      if (length_too_big(length)) return Status::Oversized;
      size_t whole = length + HUB_HEADER_SIZE;
      if (n >= whole) {
        out->bytes = p;
        out->size = whole;
        *data += whole;
        *size -= whole;
        return Status::Message;
      }
    }
    if (n == 0) return Status::NeedMore;
    // The message is cut short by the end of this read: keep its start,
    // with room for the rest once its length is known. n is below
    // MAX_MESSAGE_SIZE here, as the length was checked above.
    pending_.reserve(n >= 2 ? (p[0] | (p[1] << 8)) + HUB_HEADER_SIZE : 2);
    pending_.assign(p, p + n);
    *data += n;
    *size = 0;
    return Status::NeedMore;
  }

  // A message started in an earlier read. Complete its header first: only
  // then is its length known.
  while (pending_.size() < 2 && *size > 0) {
    pending_.push_back(**data);
    ++*data;
    --*size;
  }
  if (pending_.size() < 2) return Status::NeedMore;
  unsigned length = pending_[0] | (pending_[1] << 8);
  if (length_too_big(length)) return Status::Oversized;
  size_t whole = length + HUB_HEADER_SIZE;
  pending_.reserve(whole);
  size_t take = std::min(whole - pending_.size(), *size);
  pending_.insert(pending_.end(), *data, *data + take);
  *data += take;
  *size -= take;
  if (pending_.size() < whole) return Status::NeedMore;
  complete_ = true;
  out->bytes = pending_.data();
  out->size = whole;
  return Status::Message;
}

}  // namespace veskhub
