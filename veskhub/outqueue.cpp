#include "outqueue.h"

namespace veskhub {

namespace {
// What a queue starts with: the messages one turn of the loop brings one
// reader mostly fit, so they go out without the buffer growing on the way.
constexpr size_t FIRST_CAPACITY = 1024;
}  // namespace

bool OutboundQueue::append(const uint8_t* bytes, size_t size) {
  if (size > bound_ - this->size()) return false;
  if (buf_.capacity() == 0) buf_.reserve(FIRST_CAPACITY);
  // Moving the unwritten tail to the front costs at most what was written
  // before it, so each byte is moved a bounded number of times.
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes, bytes + size);
  return true;
}

void OutboundQueue::consume(size_t n) {
  head_ += n;
  if (head_ < buf_.size()) return;
  // Drained: the memory goes back; the allocator hands it to the next
  // queue that fills, which costs far less than the write did.
  head_ = 0;
  std::vector<uint8_t>().swap(buf_);
}

}  // namespace veskhub
