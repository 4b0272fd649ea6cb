#include "outqueue.h"

namespace veskhub {

namespace {
// A queue that drained after a burst gives its memory back once it held
// more than this; below it, keeping the buffer saves an allocation per burst.
constexpr size_t KEEP_CAPACITY = 16 * 1024;
}  // namespace

bool OutboundQueue::append(const uint8_t* bytes, size_t size) {
  if (size > bound_ - this->size()) return false;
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
  head_ = 0;
  if (buf_.capacity() > KEEP_CAPACITY)
    std::vector<uint8_t>().swap(buf_);
  else
    buf_.clear();
}

}  // namespace veskhub
