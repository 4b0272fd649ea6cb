#ifndef VESKHUB_OUTQUEUE_H
#define VESKHUB_OUTQUEUE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veskhub {

/// The bytes queued for one connection that its socket has not taken yet,
/// up to a bound: a reader that falls that far behind is given up rather
/// than let the hub's memory grow without end. It holds no memory while
/// empty, so that idle connections cost the hub next to nothing.
class OutboundQueue {
 public:
  explicit OutboundQueue(size_t bound) : bound_(bound) {}

  /// False, and nothing queued, when the bytes would take it past its bound.
  bool append(const uint8_t* bytes, size_t size);

  const uint8_t* data() const { return buf_.data() + head_; }
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }

  /// The socket took the first n bytes.
  void consume(size_t n);

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // bytes at the front already written
  size_t bound_;
};

}  // namespace veskhub

#endif
